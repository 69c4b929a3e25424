#pragma once

// A position the host supplies; passed on unchanged with each delivery.
struct CLLocation {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const CLLocation&) const = default;
};
