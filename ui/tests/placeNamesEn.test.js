// The English place names as the place tables' generator writes them: the names a phrase-aware
// romaniser reads (the polyphones that syllable-by-syllable readings get wrong), the names the
// world knows where pinyin is not it, and what a name typed in English finds.
import { describe, expect, it } from 'vitest'
import { PLACE_NAMES_EN } from '../src/lib/placeNamesEn.js'
import { placeName, storedPlaceName } from '../src/lib/backendText.js'

describe('English place names', () => {
  it.each([
    ['厦门市', 'Xiamen', '厦 is xia in 厦门'],
    ['六安市', "Lu'an", '六 is lu in 六安'],
    ['蚌埠市', 'Bengbu', '蚌 is beng in 蚌埠'],
    ['漯河市', 'Luohe', '漯 is luo'],
    ['朝阳市', 'Chaoyang', '朝 is chao in 朝阳'],
    ['长沙市', 'Changsha', '长 is chang'],
    ['重庆市', 'Chongqing', '重 is chong'],
    ['乐山市', 'Leshan', '乐 is le'],
    ['东莞市', 'Dongguan', '莞 is guan'],
    ['西安市', "Xi'an", 'syllables kept apart'],
    ['黔东南苗族侗族自治州', 'Qiandongnan', 'an autonomous prefecture by its own name'],
    ['海南藏族自治州', 'Hainan Tibetan Autonomous Prefecture', 'apart from the province'],
    ['哈尔滨市', 'Harbin', 'the name the world knows'],
    ['乌鲁木齐市', 'Urumqi', 'the name the world knows'],
    ['呼和浩特市', 'Hohhot', 'the name the world knows'],
    ['拉萨市', 'Lhasa', 'the name the world knows'],
    ['台北市', 'Taipei', 'the name the world knows'],
    ['吕梁市', 'Lüliang', 'ü kept'],
  ])('%s is %s (%s)', (zh, en) => expect(PLACE_NAMES_EN[zh]).toBe(en))

  it.each([
    ['北京市', 'Beijing'], ['天津市', 'Tianjin'], ['河北省', 'Hebei'], ['山西省', 'Shanxi'],
    ['内蒙古自治区', 'Inner Mongolia'], ['辽宁省', 'Liaoning'], ['吉林省', 'Jilin'], ['黑龙江省', 'Heilongjiang'],
    ['上海市', 'Shanghai'], ['江苏省', 'Jiangsu'], ['浙江省', 'Zhejiang'], ['安徽省', 'Anhui'],
    ['福建省', 'Fujian'], ['江西省', 'Jiangxi'], ['山东省', 'Shandong'], ['河南省', 'Henan'],
    ['湖北省', 'Hubei'], ['湖南省', 'Hunan'], ['广东省', 'Guangdong'], ['广西壮族自治区', 'Guangxi'],
    ['海南省', 'Hainan'], ['重庆市', 'Chongqing'], ['四川省', 'Sichuan'], ['贵州省', 'Guizhou'],
    ['云南省', 'Yunnan'], ['西藏自治区', 'Tibet'], ['陕西省', 'Shaanxi'], ['甘肃省', 'Gansu'],
    ['青海省', 'Qinghai'], ['宁夏回族自治区', 'Ningxia'], ['新疆维吾尔自治区', 'Xinjiang'],
    ['台湾省', 'Taiwan'], ['香港特别行政区', 'Hong Kong'], ['澳门特别行政区', 'Macau'],
  ])('the province %s is %s', (zh, en) => expect(PLACE_NAMES_EN[zh]).toBe(en))

  it.each([
    ['hainan', '海南省', 'the province, not the Qinghai prefecture'],
    ['Xiamen', '厦门市', 'a polyphone typed as the world spells it'],
    ['bengbu', '蚌埠市', 'a polyphone'],
    ['shaanxi', '陕西省', 'Shaanxi and Shanxi apart'],
    ['shanxi', '山西省', 'Shaanxi and Shanxi apart'],
    ['inner mongolia', '内蒙古自治区', 'the name the world knows'],
    ['suzhou', '苏州市', 'of two cities read alike, the lower division code'],
    ['jilin', '吉林省', 'the province before its city'],
    ['lvliang', '吕梁市', 'ü typed as v'],
    ['shamen', 'shamen', 'a reading of syllables one by one finds nothing'],
  ])('typed %s finds %s (%s)', (typed, stored) => expect(storedPlaceName(typed)).toBe(stored))

  it('every English name is written once a place, the way the tables spell it', () => {
    for (const [zh, en] of Object.entries(PLACE_NAMES_EN)) {
      expect(en, zh).toMatch(/^[A-Z][a-zü']*( [A-Z][a-z]+)*$/)
      expect(placeName(zh, 'en-US')).toBe(en)
    }
  })
})
