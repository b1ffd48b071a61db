// The size-to-shapes table, the rotations that fit and their order of preference.
#include <gtest/gtest.h>

#include "TlModelBuilder.h"

namespace {

// Each shape is followed by a space, the last one too, so the expected strings end in a space.
std::string shapes(const std::vector<Size3D>& v) {
    std::string out;
    for (const Size3D& s : v)
        out += std::to_string(s.x_) + "x" + std::to_string(s.y_) + "x" + std::to_string(s.z_) + " ";
    return out;
}

TEST(TlShapes, EachSizeHoldsTheSmallestVolumeThatHasShapes) {
    cmTlMachine m;
    m.machine_size_ = Size3D(4, 2, 3);  // sorted: 2, 3, 4
    m.computeSizeToShapes();
    // One entry for each size from 0 to 4 * 2 * 3 = 24.
    ASSERT_EQ(m.sizeToShapes.size(), 25u);
    struct Case {
        int size;
        const char* shapes;
    } cases[] = {
        {0, "1x1x1 "},       {1, "1x1x1 "},        {4, "1x1x4 1x2x2 "}, {5, "1x2x3 "},  {6, "1x2x3 "},
        {8, "1x2x4 2x2x2 "}, {12, "1x3x4 2x2x3 "}, {19, "2x3x4 "},      {23, "2x3x4 "}, {24, "2x3x4 "},
    };
    // A size without a fitting shape takes the next volume that has one. For 5 that is 6, as 1x1x5
    // is longer than the machine; for 19 it is 24, as no volume from 19 to 23 fits within 2x3x4.
    // Size 0 is treated like 1.
    for (const Case& c : cases) EXPECT_EQ(shapes(*m.shapesOfSize(c.size)), c.shapes) << c.size;
    EXPECT_EQ(m.shapesOfSize(25), nullptr);
}

TEST(TlShapes, RotationsThatFitEachOnce) {
    cmTlMachine m;
    m.machine_size_ = Size3D(4, 4, 4);
    std::vector<Size3D> out;
    m.addValidRotationsOf(Size3D(1, 1, 4), out);
    EXPECT_EQ(shapes(out), "1x1x4 1x4x1 4x1x1 ");
    m.addValidRotationsOf(Size3D(4, 1, 1), out);
    EXPECT_EQ(out.size(), 3u) << "rotations already there are not added again";
    out.clear();
    m.addValidRotationsOf(Size3D(2, 2, 2), out);
    EXPECT_EQ(shapes(out), "2x2x2 ");

    // On a flat machine the rotations that stand up do not fit, and say so.
    m.machine_size_ = Size3D(4, 2, 1);
    out.clear();
    std::vector<string> reasons;
    m.addValidRotationsOf(Size3D(1, 2, 4), out, [&](const string& r) { reasons.push_back(r); });
    EXPECT_EQ(shapes(out), "4x2x1 ");
    // Three different sides have six orders. 4x2x1 fits, and each of the other five leaves its own
    // reason.
    ASSERT_EQ(reasons.size(), 5u);
    EXPECT_EQ(reasons[0], "shape 1x2x4 does not fit machine 4x2x1.\n");
}

TEST(TlShapes, PreferenceScores) {
    cmTlMachine m;
    m.machine_size_ = Size3D(2, 3, 4);
    EXPECT_EQ(m.rotationScore(Size3D(1, 3, 4)), 20007987);
    EXPECT_EQ(m.rotationScore(Size3D(3, 1, 4)), 11005987);
    std::vector<Size3D> v{{3, 1, 4}, {2, 2, 1}, {1, 3, 4}, {1, 2, 2}};
    // Sorts the highest score first, which puts 1x3x4 with 20007987 ahead of 3x1x4 with 11005987.
    m.sortShapesByRotationPreference(v);
    EXPECT_EQ(v[0], Size3D(1, 3, 4));
    EXPECT_EQ(v[1], Size3D(3, 1, 4));
    // Flat in z beats the larger y + z that is not flat.
    EXPECT_EQ(v[2], Size3D(2, 2, 1));
    EXPECT_EQ(v[3], Size3D(1, 2, 2));
}

TEST(TlShapes, EveryShapeAndRotationOfASmallMachine) {
    TlModelBuilder b(2, 2, 1);
    b.torus();
    ASSERT_EQ(b.setup(), 0);
    struct Case {
        int size;
        const char* rotations;  // of every shape of the size, in preference order
    } cases[] = {
        {1, "1x1x1 "},
        {2, "1x2x1 2x1x1 "},
        {3, "2x2x1 "},
        {4, "2x2x1 "},
    };
    for (const Case& c : cases) {
        std::vector<Size3D> out;
        std::vector<string> reasons;
        // Each size from 1 to 4 has an entry on this machine of four BPs, so the pointer can be
        // used without a null check. Size 3 gets the shapes of volume 4.
        for (const Size3D& s : *b.m.shapesOfSize(c.size))
            b.m.addValidRotationsOf(s, out, [&](const string& r) { reasons.push_back(r); });
        b.m.sortShapesByRotationPreference(out);
        EXPECT_EQ(shapes(out), c.rotations) << c.size;
        // The refused rotations are those standing up in z, such as 1x1x2 on a machine one BP
        // high.
        for (const string& r : reasons) EXPECT_NE(r.find("does not fit machine 2x2x1"), std::string::npos);
    }
}

}  // namespace
