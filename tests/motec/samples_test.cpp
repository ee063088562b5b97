#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "motec/samples.hpp"

namespace kestravel {
namespace {

TEST(SampleKinds, GiveTheFilesTypeCodesAndSizes) {
    struct Case {
        SampleKind kind;
        std::uint16_t type_code;
        std::uint16_t size;
    };
    for (const Case& c :
         {Case{SampleKind::Int16, 3, 2}, Case{SampleKind::Int32, 5, 4}, Case{SampleKind::Float32, 7, 4}}) {
        EXPECT_EQ(type_code(c.kind), c.type_code) << static_cast<int>(c.kind);
        EXPECT_EQ(sample_size(c.kind), c.size) << static_cast<int>(c.kind);
    }
}

TEST(SampleKinds, EachCallsBackWithItsOwnType) {
    const auto number_of = [](SampleKind kind) {
        return with_sample_type(kind, []<typename Value>(std::type_identity<Value>) {
            if constexpr (std::is_same_v<Value, std::int16_t>) {
                return 0;
            } else if constexpr (std::is_same_v<Value, std::int32_t>) {
                return 1;
            } else {
                return std::is_same_v<Value, float> ? 2 : -1;
            }
        });
    };
    EXPECT_EQ(number_of(SampleKind::Int16), 0);
    EXPECT_EQ(number_of(SampleKind::Int32), 1);
    EXPECT_EQ(number_of(SampleKind::Float32), 2);
}

}  // namespace
}  // namespace kestravel
