// The shapes a BP count can take on the machine, their rotations and the order in which they are tried.
#include <algorithm>
#include <cstdio>

#include "cm/torusline/TlFlags.h"
#include "cm/torusline/cmTlMachine.h"
#include "log/Log.h"

namespace {

using tlflags::kTlTrace;

}  // namespace

void cmTlMachine::computeSizeToShapes() {
    const int N = machine_size_.product();
    sizeToShapes.assign(static_cast<size_t>(std::max(N, 0) + 1), {});
    int s[3] = {machine_size_.x_, machine_size_.y_, machine_size_.z_};
    std::sort(s, s + 3);
    for (int i = 1; i <= s[0]; ++i)
        for (int j = i; j <= s[1]; ++j)
            for (int k = j; k <= s[2]; ++k)
                sizeToShapes[static_cast<size_t>(i * j * k)].emplace_back(i, j, k);
    // A volume no shape has takes the shapes of the next larger one.
    for (int v = N - 1; v >= 0; --v)
        if (sizeToShapes[static_cast<size_t>(v)].empty())
            sizeToShapes[static_cast<size_t>(v)] = sizeToShapes[static_cast<size_t>(v + 1)];
}

const std::vector<Size3D>* cmTlMachine::shapesOfSize(int s) const {
    return s >= 0 && static_cast<size_t>(s) < sizeToShapes.size() ? &sizeToShapes[static_cast<size_t>(s)]
                                                                  : nullptr;
}

void cmTlMachine::addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out,
                                      const std::function<void(const string&)>& reason) const {
    const int x = shape.x_, y = shape.y_, z = shape.z_;
    const Size3D rotations[6] = {{x, y, z}, {x, z, y}, {y, z, x}, {y, x, z}, {z, x, y}, {z, y, x}};
    for (const Size3D& r : rotations) {
        if (std::find(out.begin(), out.end(), r) != out.end()) continue;
        if (r.x_ <= machine_size_.x_ && r.y_ <= machine_size_.y_ && r.z_ <= machine_size_.z_) {
            out.push_back(r);
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", r.x_, r.y_, r.z_,
                      machine_size_.x_, machine_size_.y_, machine_size_.z_);
        dprintfx(kTlTrace, "TL: addValidRotationsOf: %s", text);
        if (reason) reason(string(text));
    }
}

int cmTlMachine::rotationScore(const Size3D& s) const {
    // Whole spans of the machine's Y and Z first, then flat shapes, then the larger y + z.
    int score = (s.y_ + s.z_) * 1000 + 999 - s.x_ * s.y_ * s.z_;
    if (s.y_ == machine_size_.y_) score += 10000000;
    if (s.z_ == machine_size_.z_) score += 10000000;
    if (s.y_ == 1) score += 1000000;
    if (s.z_ == 1) score += 1000000;
    return score;
}

void cmTlMachine::sortShapesByRotationPreference(std::vector<Size3D>& shapes) const {
    std::sort(shapes.begin(), shapes.end(),
              [this](const Size3D& a, const Size3D& b) { return rotationScore(a) > rotationScore(b); });
}
