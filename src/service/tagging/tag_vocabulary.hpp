// tag_vocabulary: the fixed tables of automatic tagging: the 100 labels with the three prompts
// that stand for each when it is embedded, the receipt keywords of the text evidence and the
// synonym groups that fold two labels into one tag. The label order is the order of every
// score list and breaks ties between equal scores.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::service {

struct TagLabel {
    std::string_view label;
    std::array<std::string_view, 3> prompts;
};

inline constexpr std::size_t kTagLabelCount = 100;
extern const std::array<TagLabel, kTagLabelCount> kAutoTagLabels;

extern const std::array<std::string_view, 12> kReceiptKeywords;

struct SynonymGroup {
    std::array<std::string_view, 2> members;
    std::string_view name;
};
extern const std::array<SynonymGroup, 4> kTagSynonymGroups;

// The label's three prompts; a label outside the table gets the three templates filled with it.
std::array<std::string, 3> tag_label_prompts(std::string_view label);

// The index of the synonym group a label belongs to.
std::optional<std::size_t> synonym_group_of(std::string_view label);

}  // namespace qm::service
