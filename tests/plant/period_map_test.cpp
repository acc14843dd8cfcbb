// Maps that leave the source's current out (no cable) compose with maps
// that move it: the product must still carry the fourth row and column.
#include <gtest/gtest.h>

#include "plant/period_map.h"

namespace vboard {
namespace {

// The fourth row, fourth column and fourth offset are all zero, and source_current is left at its
// default, which the second test needs to be false.
Affine three_state_map() {
    Affine a;
    a.d = {{{-0.1, 0.02, 0.0, 0}, {0.3, -0.05, -0.2, 0}, {0.0, 0.1, -0.01, 0}, {0, 0, 0, 0}}};
    a.g = {0.5, -0.02, 0.001, 0};
    return a;
}

Affine cable_map() {
    Affine b;
    // Coupling runs both ways here: 0.4 brings the source current into the first component and
    // -0.3 brings the first component into the source current.
    b.d = {{{-0.02, -0.1, 0.0, 0.4}, {0.1, -0.03, -0.1, 0.0}, {0.0, 0.2, -0.02, 0.0}, {-0.3, 0.0, 0.0, -0.1}}};
    b.g = {0.0, 0.01, 0.0, 0.2};
    b.source_current = true;
    return b;
}

TEST(AffineMap, ComposedInEitherOrderActsAsOneAfterTheOther) {
    const State x0{1.5, -0.3, 0.8, 0.25};
    const Affine a = three_state_map(), b = cable_map();
    // With a cable in at least one of the two, the product must carry the flag whichever side it
    // came from.
    for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}, std::pair{b, b}}) {
        State stepwise = x0;
        first.apply(stepwise);
        second.apply(stepwise);
        State composed = x0;
        const Affine both = Affine::compose(first, second);
        EXPECT_TRUE(both.source_current);
        both.apply(composed);
        for (size_t i = 0; i < kStates; ++i) EXPECT_NEAR(composed[i], stepwise[i], 1e-12) << "component " << i;
        // il_after takes the state before the map, hence x0 rather than composed.
        EXPECT_DOUBLE_EQ(both.il_after(x0), composed[1]);
    }
}

TEST(AffineMap, WithoutACableTheSourceCurrentIsLeftAlone) {
    const Affine a = three_state_map();
    const Affine twice = Affine::compose(a, a);
    EXPECT_FALSE(twice.source_current);
    State x{1.5, -0.3, 0.8, 0.25};
    State stepwise = x;
    a.apply(stepwise);
    a.apply(stepwise);
    twice.apply(x);
    // Exact equality, since an untouched component picks up no rounding.
    EXPECT_EQ(x[3], 0.25);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], stepwise[i], 1e-12) << "component " << i;
}

}  // namespace
}  // namespace vboard
