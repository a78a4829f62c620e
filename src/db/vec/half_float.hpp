// half_float: the two conversions between IEEE binary16 (the values of vec.f16) and float,
// one value at a time and in bulk. The bulk forms use F16C where the processor has it and the
// hardware gives the same bits; everywhere else they fall back to the scalar code.
//
// Rounding to half is to nearest, ties to even, except: magnitudes below 2^-24 become signed
// zero (hardware would round (2^-25, 2^-24) up to the smallest subnormal), every NaN becomes
// 0x7E00 with its sign, and magnitudes from 65520 up become infinity. Widening is exact; a NaN
// keeps its payload in the top mantissa bits and is not quietened.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::db {

float f16_to_f32(std::uint16_t half);
std::uint16_t f32_to_f16(float value);

// `count` little-endian halves at `bytes` (2 bytes each, any alignment) into `out`.
void decode_f16(const std::uint8_t* bytes, float* out, std::size_t count);
// As decode_f16 for output that is not read again soon (a whole file at open): the stores bypass
// the cache, which spares the memory bus a read of every line written.
void decode_f16_streaming(const std::uint8_t* bytes, float* out, std::size_t count);
// `count` floats into little-endian halves at `bytes`.
void encode_f16(const float* values, std::uint8_t* bytes, std::size_t count);

namespace half_detail {
// The two paths of the bulk forms, exposed so tests can hold them against each other.
bool f16c_available();
void decode_f16_scalar(const std::uint8_t* bytes, float* out, std::size_t count);
void encode_f16_scalar(const float* values, std::uint8_t* bytes, std::size_t count);
// Only when f16c_available().
void decode_f16_f16c(const std::uint8_t* bytes, float* out, std::size_t count);
void decode_f16_f16c_streaming(const std::uint8_t* bytes, float* out, std::size_t count);
void encode_f16_f16c(const float* values, std::uint8_t* bytes, std::size_t count);
}  // namespace half_detail

}  // namespace qm::db
