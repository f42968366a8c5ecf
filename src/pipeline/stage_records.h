#pragma once
// The record of a deal stage and its input, declared once (see task_records.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::pipeline {

inline constexpr std::string_view kNoStageColor = "#000000";

// One entry of the directory of sales-pipeline stages; a stage without a trade point serves
// every one. Nothing else refers to a stage.
struct DealStage : rec::Replica<> {
    std::string name;
    std::int64_t sort_order = 0;
    std::int64_t probability = 0;  // percent, no range enforced
    std::string color;             // "#000000" reads as no colour
    std::optional<std::int64_t> shop_id;

    static constexpr std::string_view kTable = "deal_stages";
    static constexpr auto fields() {
        using R = DealStage;
        using namespace rec;
        return rec::fields(rec::replicated<R>(),
                           field("name", &R::name, Lenient), field("sort_order", &R::sort_order, Lenient),
                           field("probability", &R::probability, Lenient), field("color", &R::color, Lenient),
                           field("shop_id", &R::shop_id, Lenient));
    }
};

struct DealStageInput {
    std::string name;
    std::int64_t sort_order = 0;
    std::int64_t probability = 0;
    std::string color = std::string(kNoStageColor);
    std::optional<std::int64_t> shop_id;

    static constexpr auto fields() {
        using R = DealStageInput;
        using rec::field;
        return rec::fields(field("name", &R::name), field("sort_order", &R::sort_order),
                           field("probability", &R::probability), field("color", &R::color),
                           field("shop_id", &R::shop_id));
    }
};

}  // namespace tarvik::pipeline
