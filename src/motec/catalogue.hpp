#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "motec/samples.hpp"

namespace kestravel {

// One telemetry column that becomes a log channel: how its cells are read, its unit, and its exact header name (which
// is also the channel's name).
struct ChannelSpec {
    SampleKind kind;
    std::string_view unit;
    std::string_view column;
};

namespace detail {
using enum SampleKind;

// One catalogue row a line reads as the table it is.
// clang-format off
// Every wheel logs the same block; only the prefix differs.
#define KESTRAVEL_WHEEL_BLOCK(W)                                        \
    ChannelSpec{Int32, "K", W ".brakeDiskLayerTemp"},                   \
    ChannelSpec{Int32, "K", W ".brakeDiskTemp"},                        \
    ChannelSpec{Int32, "%", W ".brakeWear"},                            \
    ChannelSpec{Float32, "m", W ".deflection"},                         \
    ChannelSpec{Float32, "m/s", W ".deflectionVelocity"},               \
    ChannelSpec{Float32, "m/s", W ".innerBumpDeflectionVelocity"},      \
    ChannelSpec{Float32, "m/s", W ".outerBumpDeflectionVelocity"},      \
    ChannelSpec{Float32, "K", W ".temperature"},                        \
    ChannelSpec{Float32, "Pa", W ".pressure"},                          \
    ChannelSpec{Float32, "K", W ".segmentData[0].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[1].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[2].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[3].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[4].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[5].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[6].temperature"},         \
    ChannelSpec{Float32, "K", W ".segmentData[7].temperature"},         \
    ChannelSpec{Float32, "K", W ".treadTemperature"},                   \
    ChannelSpec{Float32, "K", W ".tyreTemperature"},                    \
    ChannelSpec{Int32, "", W ".currentTyreSegment"},                    \
    ChannelSpec{Float32, "N", W ".rollbarForce"},                       \
    ChannelSpec{Float32, "N", W ".springForce"},                        \
    ChannelSpec{Float32, "N", W ".dampingForce"},                       \
    ChannelSpec{Float32, "N", W ".strutForce"},                         \
    ChannelSpec{Int32, "", W ".helperSpringActive"},                    \
    ChannelSpec{Float32, "%", W ".wear[0]"},                            \
    ChannelSpec{Float32, "%", W ".wear[1]"},                            \
    ChannelSpec{Float32, "%", W ".wear[2]"},                            \
    ChannelSpec{Float32, "%", W ".wear[3]"},                            \
    ChannelSpec{Float32, "%", W ".wear[4]"},                            \
    ChannelSpec{Float32, "%", W ".wear[5]"},                            \
    ChannelSpec{Float32, "%", W ".wear[6]"},                            \
    ChannelSpec{Float32, "%", W ".wear[7]"}

inline constexpr std::array CATALOGUE_ROWS{
    ChannelSpec{Float32, "", "progress"},
    ChannelSpec{Float32, "s", "raceTime"},
    ChannelSpec{Float32, "km/h", "speed"},
    ChannelSpec{Float32, "RPM", "engineRotation"},
    ChannelSpec{Int16, "", "gear"},
    ChannelSpec{Float32, "", "driveLineLocation"},
    ChannelSpec{Float32, "m", "travelDistance"},
    ChannelSpec{Float32, "m", "distanceToEnd"},
    ChannelSpec{Float32, "", "steering"},
    ChannelSpec{Float32, "", "throttle"},
    ChannelSpec{Float32, "", "brake"},
    ChannelSpec{Float32, "", "clutch"},
    ChannelSpec{Float32, "", "footbrakePressure"},
    ChannelSpec{Float32, "", "handbrakePressure"},
    ChannelSpec{Float32, "K", "radiatorCoolantHeatState.temperature"},
    ChannelSpec{Float32, "K", "engineCoolantHeatState.temperature"},
    ChannelSpec{Float32, "K", "engineTemperature"},
    ChannelSpec{Float32, "", "position.x"},
    ChannelSpec{Float32, "", "position.y"},
    ChannelSpec{Float32, "", "position.z"},
    ChannelSpec{Float32, "m/s", "vecRelativeLinearVelocity.x"},
    ChannelSpec{Float32, "m/s", "vecRelativeLinearVelocity.y"},
    ChannelSpec{Float32, "m/s", "vecRelativeLinearVelocity.z"},
    // The plugin's angular channels are logged in the units below, odd as some of them are; i2 workbooks made for these
    // logs expect them.
    ChannelSpec{Float32, "m/s", "vecRelativeAngularVelocity.x"},
    ChannelSpec{Float32, "m/s", "vecRelativeAngularVelocity.y"},
    ChannelSpec{Float32, "m/s", "vecRelativeAngularVelocity.z"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeLinearAcceleration.x"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeLinearAcceleration.y"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeLinearAcceleration.z"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeAngularAcceleration.x"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeAngularAcceleration.y"},
    ChannelSpec{Float32, "m/s/s", "vecRelativeAngularAcceleration.z"},
    ChannelSpec{Float32, "m/s", "vecLinearVelocityCar.x"},
    ChannelSpec{Float32, "m/s", "vecLinearVelocityCar.y"},
    ChannelSpec{Float32, "m/s", "vecLinearVelocityCar.z"},
    ChannelSpec{Float32, "rad/s", "vecAngularVelocityCar.x"},
    ChannelSpec{Float32, "rad/s", "vecAngularVelocityCar.y"},
    ChannelSpec{Float32, "rad/s", "vecAngularVelocityCar.z"},
    ChannelSpec{Float32, "m/s/s", "vecLinearAccelerationCar.x"},
    ChannelSpec{Float32, "m/s/s", "vecLinearAccelerationCar.y"},
    ChannelSpec{Float32, "m/s/s", "vecLinearAccelerationCar.z"},
    ChannelSpec{Float32, "rad/s/s", "vecAngularAccelerationCar.x"},
    ChannelSpec{Float32, "rad/s/s", "vecAngularAccelerationCar.y"},
    ChannelSpec{Float32, "rad/s/s", "vecAngularAccelerationCar.z"},
    ChannelSpec{Float32, "", "roll"},
    ChannelSpec{Float32, "", "pitch"},
    ChannelSpec{Float32, "", "yaw"},
    ChannelSpec{Float32, "m/s/s", "vecAvgLinearAccelerationCar.x"},
    ChannelSpec{Float32, "m/s/s", "vecAvgLinearAccelerationCar.y"},
    ChannelSpec{Float32, "m/s/s", "vecAvgLinearAccelerationCar.z"},
    ChannelSpec{Float32, "rad/s/s", "vecAvgAngularAccelerationCar.x"},
    ChannelSpec{Float32, "rad/s/s", "vecAvgAngularAccelerationCar.y"},
    ChannelSpec{Float32, "rad/s/s", "vecAvgAngularAccelerationCar.z"},
    KESTRAVEL_WHEEL_BLOCK("LF"),
    KESTRAVEL_WHEEL_BLOCK("RF"),
    KESTRAVEL_WHEEL_BLOCK("LB"),
    KESTRAVEL_WHEEL_BLOCK("RB"),
};
#undef KESTRAVEL_WHEEL_BLOCK
// clang-format on
}  // namespace detail

// The telemetry columns that become channels, in the order of the channels in every log file; its length is that of its
// rows.
inline constexpr const auto& CHANNEL_CATALOGUE = detail::CATALOGUE_ROWS;

// A unit is written into a 12-byte field.
static_assert(std::ranges::all_of(CHANNEL_CATALOGUE, [](const ChannelSpec& s) { return s.unit.size() <= 12; }));

}  // namespace kestravel
