#pragma once

#include <string>

#include "internal/shared/json/record.hpp"

namespace taviro::modules::gps {

// The GPS card: position, satellites in view, whether the last valid fix is recent, and when it was.
struct GPSData {
    double Latitude = 0;
    double Longitude = 0;
    int Satellites = 0;
    bool Fix = false;
    std::string LastUpdate;  // local time, "YYYY-MM-DD hh:mm:ss"
};

template <class F>
void Fields(F& f, GPSData& r) {
    f("latitude", r.Latitude);
    f("longitude", r.Longitude);
    f("satellites", r.Satellites);
    f("fix", r.Fix);
    f("last_update", r.LastUpdate);
}

}  // namespace taviro::modules::gps
