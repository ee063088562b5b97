// gen_telemetry: writes a made-up but plausible NGP telemetry .tsv file.
//
// The same arguments give the same bytes on every platform: the generator uses its own random numbers and integer
// fixed-point arithmetic only (no floating point, no locale, no library distributions), so test fixtures and benchmark
// inputs can be regenerated instead of stored.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "motec/catalogue.hpp"

namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;

// Fixed-point one: every non-integer quantity is held in billionths.
constexpr i64 ONE = 1'000'000'000;
constexpr i64 ROWS_PER_SECOND = 120;
constexpr i64 STEPS_PER_ROW = 6;
constexpr i64 PI = 3'141'592'654;  // in billionths, as every quantity

// splitmix64: tiny, fast and defined bit for bit, hence identical everywhere.
class Rng {
public:
    explicit Rng(u64 seed) : state_(seed) {}

    // Returns the next 64 random bits; never fails.
    u64 next() noexcept {
        u64 z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Returns a number in [lo, hi] (lo <= hi); the slight modulo bias is harmless here.
    i64 range(i64 lo, i64 hi) noexcept { return lo + static_cast<i64>(next() % static_cast<u64>(hi - lo + 1)); }

private:
    u64 state_;
};

// Returns floor(sqrt(n)) for n >= 0; never fails.
i64 isqrt(i64 n) noexcept {
    i64 r = 0;
    for (i64 bit = i64{1} << 62; bit != 0; bit >>= 2) {
        if (n >= r + bit) {
            n -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Returns a * b for fixed-point a and b without overflowing for the magnitudes used here.
i64 mul(i64 a, i64 b) noexcept {
    const i64 ai = a / ONE, af = a % ONE, bi = b / ONE, bf = b % ONE;
    return ai * b + af * bi + af * bf / ONE;
}

// Returns sin(angle) of a fixed-point angle in radians, good to about 1e-6.
i64 sin_fixed(i64 angle) noexcept {
    i64 x = angle % (2 * PI);
    if (x > PI)
        x -= 2 * PI;
    if (x < -PI)
        x += 2 * PI;
    if (x > PI / 2)
        x = PI - x;
    if (x < -PI / 2)
        x = -PI - x;
    const i64 xu = x / 1000;  // micro-radians keep the squares in range
    const i64 x2 = xu * xu / 1'000'000;
    i64 term = xu, sum = xu;
    for (i64 k = 1; k <= 5; ++k) {
        term = -term * x2 / 1'000'000 / ((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum * 1000;
}

// Returns cos(angle) of a fixed-point angle in radians.
i64 cos_fixed(i64 angle) noexcept {
    return sin_fixed(angle + PI / 2);
}

// Returns `angle` folded into [-pi, pi).
i64 wrap_angle(i64 angle) noexcept {
    while (angle >= PI)
        angle -= 2 * PI;
    while (angle < -PI)
        angle += 2 * PI;
    return angle;
}

// A smooth random signal: a damped spring pulled towards `mean` and kicked by noise, so that its value and its slope
// both change gradually.
class Wander {
public:
    Wander() = default;

    // std: rough spread around mean; period_rows: rough time between swings.
    Wander(Rng& rng, i64 mean, i64 std, i64 period_rows, i64 lo, i64 hi) : mean_(mean), lo_(lo), hi_(hi) {
        pull_ = std::max<i64>(1, period_rows * period_rows * 1'000'000 / 39'478'418);
        damp_ = std::max<i64>(1, isqrt(pull_));
        kick_ = std::max<i64>(1, std * 1732 / 1000 / std::max<i64>(1, isqrt(pull_ * damp_)));
        x_ = std::clamp(mean + rng.range(-std, std), lo, hi);
    }

    // Returns the next value; never leaves [lo, hi].
    i64 step(Rng& rng) noexcept {
        v_ += rng.range(-kick_, kick_) - (x_ - mean_) / pull_ - v_ / damp_;
        x_ += v_;
        if (x_ < lo_ || x_ > hi_) {
            x_ = std::clamp(x_, lo_, hi_);
            v_ = 0;
        }
        return x_;
    }

    // Returns the current value without moving it.
    i64 value() const noexcept { return x_; }

private:
    i64 mean_ = 0, lo_ = 0, hi_ = 0, pull_ = 1, damp_ = 1, kick_ = 1, x_ = 0, v_ = 0;
};

// Returns `x` moved 1/div of the way towards `target`.
i64 ease(i64 x, i64 target, i64 div) noexcept {
    return x + (target - x) / div;
}

// Returns fixed-point `n` rounded to the nearest integer, halves away from zero.
i64 round_to_int(i64 n) noexcept {
    return n >= 0 ? (n + ONE / 2) / ONE : -((-n + ONE / 2) / ONE);
}

// Cell formatting. Loggers print with printf; these mimic %g, %f, %.<n>f and %d from fixed-point integers so that no
// platform's float printing is involved.

enum class Fmt : std::uint8_t { Int, G6, F2, F3, F4, F6, Text };

constexpr std::array<u64, 20> POW10{1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// Returns the number of decimal digits of n (at least 1).
int digit_count(u64 n) noexcept {
    int d = 1;
    while (d < 20 && n >= POW10[static_cast<std::size_t>(d)])
        ++d;
    return d;
}

// Returns the end of the decimal text of `n`, written at `p`.
char* put_int(char* p, i64 n) noexcept {
    return std::to_chars(p, p + 24, n).ptr;
}

// Returns the end of `digits` (exactly `width` digits, zero-padded) written at `p`.
char* put_padded(char* p, u64 digits, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    return p + width;
}

// Six significant digits of a magnitude, as %g keeps them.
struct Significand {
    std::array<char, 6> d{};  // the digits, the first non-zero
    int used = 6;             // how many of them count: the trailing zeros are dropped
    int exp10 = 0;            // the power of ten of the first digit

    // Returns digit `i`, or '0' past the digits that count.
    char digit(int i) const { return i < used ? d[static_cast<std::size_t>(i)] : '0'; }
};

// Returns the six significant digits of fixed-point magnitude `mag` (not 0), rounded half up.
Significand significand(u64 mag) noexcept {
    const int nd = digit_count(mag);
    int exp10 = nd - 1 - 9;
    u64 sig = 0;
    if (nd > 6) {
        const u64 div = POW10[static_cast<std::size_t>(nd - 6)];
        sig = mag / div;
        if ((mag % div) * 2 >= div)
            ++sig;
        if (sig == 1'000'000) {
            sig = 100'000;
            ++exp10;
        }
    } else {
        sig = mag * POW10[static_cast<std::size_t>(6 - nd)];
    }
    Significand result;
    result.exp10 = exp10;
    put_padded(result.d.data(), sig, 6);
    while (result.used > 1 && result.d[static_cast<std::size_t>(result.used - 1)] == '0')
        --result.used;
    return result;
}

// Returns the end of the %g (six significant digits) text of fixed-point `n`.
char* put_g6(char* p, i64 n) noexcept {
    if (n == 0) {
        *p++ = '0';
        return p;
    }
    if (n < 0)
        *p++ = '-';
    const Significand sig = significand(n < 0 ? static_cast<u64>(-n) : static_cast<u64>(n));
    const auto& d = sig.d;
    const int used = sig.used;
    const int exp10 = sig.exp10;
    if (exp10 < -4 || exp10 >= 6) {
        *p++ = d[0];
        if (used > 1) {
            *p++ = '.';
            for (int i = 1; i < used; ++i)
                *p++ = d[static_cast<std::size_t>(i)];
        }
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        const int e = exp10 < 0 ? -exp10 : exp10;
        *p++ = static_cast<char>('0' + e / 10);
        *p++ = static_cast<char>('0' + e % 10);
    } else if (exp10 >= 0) {
        for (int i = 0; i <= exp10; ++i)
            *p++ = sig.digit(i);
        if (used > exp10 + 1) {
            *p++ = '.';
            for (int i = exp10 + 1; i < used; ++i)
                *p++ = d[static_cast<std::size_t>(i)];
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp10 - 1; ++i)
            *p++ = '0';
        for (int i = 0; i < used; ++i)
            *p++ = d[static_cast<std::size_t>(i)];
    }
    return p;
}

// Returns the end of the %.<decimals>f text of fixed-point `n`.
char* put_fixed(char* p, i64 n, int decimals) noexcept {
    if (n < 0)
        *p++ = '-';
    const u64 mag = n < 0 ? static_cast<u64>(-n) : static_cast<u64>(n);
    const u64 unit = POW10[static_cast<std::size_t>(9 - decimals)];
    const u64 q = (mag + unit / 2) / unit;
    const u64 scale = POW10[static_cast<std::size_t>(decimals)];
    p = std::to_chars(p, p + 24, q / scale).ptr;
    *p++ = '.';
    return put_padded(p, q % scale, decimals);
}

// One column of the generated file: its header name and how its cells are printed.
struct Column {
    std::string name;
    Fmt fmt;
};

// Extra columns the plugin logs that never become channels.
struct ExtraColumn {
    std::string_view name;
    Fmt fmt;
};

constexpr std::array<std::string_view, 4> WHEELS{"LF", "RF", "LB", "RB"};

constexpr std::array EXTRA_COLUMNS{
    ExtraColumn{"carId", Fmt::Int},
    ExtraColumn{"stageId", Fmt::Int},
    ExtraColumn{"controls.gearUp", Fmt::Int},
    ExtraColumn{"controls.gearDown", Fmt::Int},
    ExtraColumn{"controls.handbrake", Fmt::F6},
    ExtraColumn{"controls.throttle", Fmt::F6},
    ExtraColumn{"controls.brake", Fmt::F6},
    ExtraColumn{"controls.clutch", Fmt::F6},
    ExtraColumn{"controls.steering", Fmt::F6},
    ExtraColumn{"engine.turboPressure", Fmt::G6},
    ExtraColumn{"engine.turboRotation", Fmt::F2},
    ExtraColumn{"engine.oilTemperature", Fmt::G6},
    ExtraColumn{"engine.oilPressure", Fmt::G6},
    ExtraColumn{"engine.torque", Fmt::G6},
    ExtraColumn{"engine.power", Fmt::G6},
    ExtraColumn{"engine.fuelLevel", Fmt::G6},
    ExtraColumn{"engine.throttleBody", Fmt::G6},
    ExtraColumn{"engine.running", Fmt::Int},
    ExtraColumn{"engine.antiLagActive", Fmt::Int},
    ExtraColumn{"gearbox.temperature", Fmt::G6},
    ExtraColumn{"diffFront.lockRatio", Fmt::G6},
    ExtraColumn{"diffCenter.lockRatio", Fmt::G6},
    ExtraColumn{"diffRear.lockRatio", Fmt::G6},
    ExtraColumn{"damage.engine", Fmt::G6},
    ExtraColumn{"damage.gearbox", Fmt::G6},
    ExtraColumn{"damage.radiator", Fmt::G6},
    ExtraColumn{"damage.turbo", Fmt::G6},
    ExtraColumn{"damage.body", Fmt::G6},
    ExtraColumn{"damage.suspensionLF", Fmt::G6},
    ExtraColumn{"damage.suspensionRF", Fmt::G6},
    ExtraColumn{"damage.suspensionLB", Fmt::G6},
    ExtraColumn{"damage.suspensionRB", Fmt::G6},
    ExtraColumn{"airTemperature", Fmt::G6},
    ExtraColumn{"surfaceWetness", Fmt::G6},
    ExtraColumn{"checkpointIndex", Fmt::Int},
    ExtraColumn{"splitTime", Fmt::F3},
    ExtraColumn{"penaltyTime", Fmt::F3},
    ExtraColumn{"isFinished", Fmt::Int},
};

// Per-wheel extra columns, logged as "<wheel>.<name>".
constexpr std::array WHEEL_EXTRA_COLUMNS{
    ExtraColumn{"rimTemperature", Fmt::G6}, ExtraColumn{"angularVelocity", Fmt::G6},
    ExtraColumn{"slipRatio", Fmt::G6},      ExtraColumn{"slipAngle", Fmt::G6},
    ExtraColumn{"load", Fmt::G6},           ExtraColumn{"surfaceType", Fmt::Int},
};

// Returns whether some extra column is also a catalogue column, which the file would then name twice.
constexpr bool extra_is_a_channel() {
    for (const auto& channel : kestravel::CHANNEL_CATALOGUE) {
        const std::string_view column = channel.column;
        for (const auto& extra : EXTRA_COLUMNS) {
            if (column == extra.name) {
                return true;
            }
        }
        for (const auto wheel : WHEELS) {
            for (const auto& extra : WHEEL_EXTRA_COLUMNS) {
                if (column.size() == wheel.size() + 1 + extra.name.size() && column.starts_with(wheel) &&
                    column[wheel.size()] == '.' && column.ends_with(extra.name)) {
                    return true;
                }
            }
        }
    }
    return false;
}
static_assert(!extra_is_a_channel(), "a catalogue column is still listed among the extra columns: remove it there");

// Catalogue columns printed with a fixed number of decimals instead of %g.
constexpr std::pair<std::string_view, Fmt> FIXED_FORMATS[]{
    {"raceTime", Fmt::F3},
    {"travelDistance", Fmt::F3},
    {"distanceToEnd", Fmt::F3},
    {"driveLineLocation", Fmt::F3},
    {"position.x", Fmt::F3},
    {"position.y", Fmt::F3},
    {"position.z", Fmt::F3},
    {"steering", Fmt::F6},
    {"throttle", Fmt::F6},
    {"brake", Fmt::F4},
    {"clutch", Fmt::F4},
    {"footbrakePressure", Fmt::F6},
    {"handbrakePressure", Fmt::F6},
};

// Returns every column the generator writes, in a fixed internal order: the catalogue first (same order), then the
// extras, then the run metadata.
std::vector<Column> all_columns() {
    std::vector<Column> cols;
    for (const auto& channel : kestravel::CHANNEL_CATALOGUE) {
        Fmt fmt = channel.kind == kestravel::SampleKind::Float32 ? Fmt::G6 : Fmt::Int;
        for (const auto& [name, fixed] : FIXED_FORMATS) {
            if (name == channel.column)
                fmt = fixed;
        }
        if (channel.column.find(".segmentData[") != std::string_view::npos)
            fmt = Fmt::F6;
        cols.push_back({std::string(channel.column), fmt});
    }
    for (const auto& extra : EXTRA_COLUMNS)
        cols.push_back({std::string(extra.name), extra.fmt});
    for (const auto wheel : WHEELS) {
        for (const auto& extra : WHEEL_EXTRA_COLUMNS) {
            cols.push_back({std::string(wheel) + "." + std::string(extra.name), extra.fmt});
        }
    }
    for (const std::string_view name : {"car", "stage", "totalSteps", "utcSystemTime"}) {
        cols.push_back({std::string(name), name == "totalSteps" ? Fmt::Int : Fmt::Text});
    }
    return cols;
}

// Maps names to internal column indices once, so the model can fill a row by index.
class ColumnIndex {
public:
    explicit ColumnIndex(const std::vector<Column>& cols) : cols_(cols) {}

    // Returns the index of `name`; a missing name is a bug in this file, so it aborts.
    std::size_t operator()(std::string_view name) const {
        for (std::size_t i = 0; i < cols_.size(); ++i) {
            if (cols_[i].name == name)
                return i;
        }
        std::fprintf(stderr, "gen_telemetry: internal error: no column %.*s\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }

    // Returns the index of "<wheel>.<name>".
    std::size_t wheel(std::size_t w, std::string_view name) const {
        return (*this)(std::string(WHEELS[w]) + "." + std::string(name));
    }

private:
    const std::vector<Column>& cols_;
};

// The car. One Model drives one run; quantities are fixed-point in SI units unless the name says otherwise.

// Column indices of one wheel's values.
struct WheelColumns {
    std::size_t disk_layer, disk, brake_wear, defl, defl_vel, inner_bump, outer_bump, temp, pressure;
    std::array<std::size_t, 8> segment_temp, wear;
    std::size_t tread, tyre, segment, rollbar, spring, damping, strut, helper;
    std::size_t rim, ang_vel, slip_ratio, slip_angle, load, surface, damage;
};

// Column indices of every value the model fills.
struct ModelColumns {
    std::size_t progress, race_time, speed, rpm, gear, drive_line, travel, to_end, steering, throttle, brake, clutch,
        foot_pressure, hand_pressure, radiator, coolant, engine_temp;
    std::array<std::size_t, 3> pos, rel_lin_vel, rel_ang_vel, rel_lin_acc, rel_ang_acc, lin_vel, ang_vel, lin_acc,
        ang_acc, avg_lin_acc, avg_ang_acc;
    std::size_t roll, pitch, yaw;
    std::array<WheelColumns, 4> wheel;
    std::size_t car_id, stage_id, gear_up, gear_down, c_handbrake, c_throttle, c_brake, c_clutch, c_steering,
        turbo_pressure, turbo_rpm, oil_temp, oil_pressure, torque, power, fuel, throttle_body, running, anti_lag,
        gearbox_temp, diff_front, diff_center, diff_rear, dmg_engine, dmg_gearbox, dmg_radiator, dmg_turbo, dmg_body,
        air_temp, wetness, checkpoint, split_time, penalty_time, finished, car, stage, steps, utc;
};

// A model quantity and the column it is written to.
template <typename Member>
struct Field {
    std::string_view name;
    Member member;
};
using ColumnField = Field<std::size_t ModelColumns::*>;
using WheelField = Field<std::size_t WheelColumns::*>;

// The catalogue columns the model fills, by their catalogue names.
constexpr ColumnField CHANNEL_FIELDS[] = {
    {"progress", &ModelColumns::progress},
    {"raceTime", &ModelColumns::race_time},
    {"speed", &ModelColumns::speed},
    {"engineRotation", &ModelColumns::rpm},
    {"gear", &ModelColumns::gear},
    {"driveLineLocation", &ModelColumns::drive_line},
    {"travelDistance", &ModelColumns::travel},
    {"distanceToEnd", &ModelColumns::to_end},
    {"steering", &ModelColumns::steering},
    {"throttle", &ModelColumns::throttle},
    {"brake", &ModelColumns::brake},
    {"clutch", &ModelColumns::clutch},
    {"footbrakePressure", &ModelColumns::foot_pressure},
    {"handbrakePressure", &ModelColumns::hand_pressure},
    {"radiatorCoolantHeatState.temperature", &ModelColumns::radiator},
    {"engineCoolantHeatState.temperature", &ModelColumns::coolant},
    {"engineTemperature", &ModelColumns::engine_temp},
    {"roll", &ModelColumns::roll},
    {"pitch", &ModelColumns::pitch},
    {"yaw", &ModelColumns::yaw},
};

// The catalogue's three-axis quantities, each the columns "<name>.x", "<name>.y" and "<name>.z".
constexpr Field<std::array<std::size_t, 3> ModelColumns::*> VECTOR_FIELDS[] = {
    {"position", &ModelColumns::pos},
    {"vecRelativeLinearVelocity", &ModelColumns::rel_lin_vel},
    {"vecRelativeAngularVelocity", &ModelColumns::rel_ang_vel},
    {"vecRelativeLinearAcceleration", &ModelColumns::rel_lin_acc},
    {"vecRelativeAngularAcceleration", &ModelColumns::rel_ang_acc},
    {"vecLinearVelocityCar", &ModelColumns::lin_vel},
    {"vecAngularVelocityCar", &ModelColumns::ang_vel},
    {"vecLinearAccelerationCar", &ModelColumns::lin_acc},
    {"vecAngularAccelerationCar", &ModelColumns::ang_acc},
    {"vecAvgLinearAccelerationCar", &ModelColumns::avg_lin_acc},
    {"vecAvgAngularAccelerationCar", &ModelColumns::avg_ang_acc},
};

// The catalogue's per-wheel columns the model fills, each "<wheel>.<name>"; the eight tyre
// segments and wear zones are found apart.
constexpr WheelField WHEEL_CHANNEL_FIELDS[] = {
    {"brakeDiskLayerTemp", &WheelColumns::disk_layer},
    {"brakeDiskTemp", &WheelColumns::disk},
    {"brakeWear", &WheelColumns::brake_wear},
    {"deflection", &WheelColumns::defl},
    {"deflectionVelocity", &WheelColumns::defl_vel},
    {"innerBumpDeflectionVelocity", &WheelColumns::inner_bump},
    {"outerBumpDeflectionVelocity", &WheelColumns::outer_bump},
    {"temperature", &WheelColumns::temp},
    {"pressure", &WheelColumns::pressure},
    {"treadTemperature", &WheelColumns::tread},
    {"tyreTemperature", &WheelColumns::tyre},
    {"currentTyreSegment", &WheelColumns::segment},
    {"rollbarForce", &WheelColumns::rollbar},
    {"springForce", &WheelColumns::spring},
    {"dampingForce", &WheelColumns::damping},
    {"strutForce", &WheelColumns::strut},
    {"helperSpringActive", &WheelColumns::helper},
};

// The extra columns the model fills (EXTRA_COLUMNS and the run metadata), by name.
constexpr ColumnField EXTRA_FIELDS[] = {
    {"carId", &ModelColumns::car_id},
    {"stageId", &ModelColumns::stage_id},
    {"controls.gearUp", &ModelColumns::gear_up},
    {"controls.gearDown", &ModelColumns::gear_down},
    {"controls.handbrake", &ModelColumns::c_handbrake},
    {"controls.throttle", &ModelColumns::c_throttle},
    {"controls.brake", &ModelColumns::c_brake},
    {"controls.clutch", &ModelColumns::c_clutch},
    {"controls.steering", &ModelColumns::c_steering},
    {"engine.turboPressure", &ModelColumns::turbo_pressure},
    {"engine.turboRotation", &ModelColumns::turbo_rpm},
    {"engine.oilTemperature", &ModelColumns::oil_temp},
    {"engine.oilPressure", &ModelColumns::oil_pressure},
    {"engine.torque", &ModelColumns::torque},
    {"engine.power", &ModelColumns::power},
    {"engine.fuelLevel", &ModelColumns::fuel},
    {"engine.throttleBody", &ModelColumns::throttle_body},
    {"engine.running", &ModelColumns::running},
    {"engine.antiLagActive", &ModelColumns::anti_lag},
    {"gearbox.temperature", &ModelColumns::gearbox_temp},
    {"diffFront.lockRatio", &ModelColumns::diff_front},
    {"diffCenter.lockRatio", &ModelColumns::diff_center},
    {"diffRear.lockRatio", &ModelColumns::diff_rear},
    {"damage.engine", &ModelColumns::dmg_engine},
    {"damage.gearbox", &ModelColumns::dmg_gearbox},
    {"damage.radiator", &ModelColumns::dmg_radiator},
    {"damage.turbo", &ModelColumns::dmg_turbo},
    {"damage.body", &ModelColumns::dmg_body},
    {"airTemperature", &ModelColumns::air_temp},
    {"surfaceWetness", &ModelColumns::wetness},
    {"checkpointIndex", &ModelColumns::checkpoint},
    {"splitTime", &ModelColumns::split_time},
    {"penaltyTime", &ModelColumns::penalty_time},
    {"isFinished", &ModelColumns::finished},
    {"car", &ModelColumns::car},
    {"stage", &ModelColumns::stage},
    {"totalSteps", &ModelColumns::steps},
    {"utcSystemTime", &ModelColumns::utc},
};

// The per-wheel extra columns (WHEEL_EXTRA_COLUMNS) the model fills, each "<wheel>.<name>".
constexpr WheelField WHEEL_EXTRA_FIELDS[] = {
    {"rimTemperature", &WheelColumns::rim},
    {"angularVelocity", &WheelColumns::ang_vel},
    {"slipRatio", &WheelColumns::slip_ratio},
    {"slipAngle", &WheelColumns::slip_angle},
    {"load", &WheelColumns::load},
    {"surfaceType", &WheelColumns::surface},
};

// Returns whether catalogue column `column` is named "<prefix><name><suffix>".
constexpr bool named(std::string_view column, std::string_view prefix, std::string_view name, std::string_view suffix) {
    return column.size() == prefix.size() + name.size() + suffix.size() && column.starts_with(prefix) &&
           column.substr(prefix.size(), name.size()) == name && column.ends_with(suffix);
}

// Returns the column index of the catalogue column "<prefix><name><suffix>": its place in
// CHANNEL_CATALOGUE, since all_columns() writes the catalogue first and in its order. A name
// the catalogue lacks throws, which stops the compilation of CHANNEL_INDICES below.
constexpr std::size_t channel(std::string_view prefix, std::string_view name, std::string_view suffix = "") {
    for (std::size_t i = 0; i < kestravel::CHANNEL_CATALOGUE.size(); ++i) {
        if (named(kestravel::CHANNEL_CATALOGUE[i].column, prefix, name, suffix)) {
            return i;
        }
    }
    throw "gen_telemetry: a model quantity names no catalogue column";
}

// Returns the catalogue columns of wheel `w` (the extras are filled later by name).
constexpr WheelColumns wheel_channels(std::size_t w) {
    constexpr std::array<std::string_view, 4> prefixes{"LF.", "RF.", "LB.", "RB."};
    constexpr std::array<std::string_view, 8> digits{"0", "1", "2", "3", "4", "5", "6", "7"};
    WheelColumns wheel{};
    for (const WheelField& field : WHEEL_CHANNEL_FIELDS) {
        wheel.*field.member = channel(prefixes[w], field.name);
    }
    for (std::size_t k = 0; k < 8; ++k) {
        wheel.segment_temp[k] = channel(prefixes[w], "segmentData[" + std::string(digits[k]) + "].temperature");
        wheel.wear[k] = channel(prefixes[w], "wear[", std::string(digits[k]) + "]");
    }
    return wheel;
}

// Returns the indices of every catalogue column the model fills; the extras stay 0.
constexpr ModelColumns channel_indices() {
    ModelColumns idx{};
    for (const ColumnField& field : CHANNEL_FIELDS) {
        idx.*field.member = channel("", field.name);
    }
    for (const auto& field : VECTOR_FIELDS) {
        idx.*field.member = {channel(field.name, ".x"), channel(field.name, ".y"), channel(field.name, ".z")};
    }
    for (std::size_t w = 0; w < 4; ++w) {
        idx.wheel[w] = wheel_channels(w);
    }
    return idx;
}

// The catalogue part of the model's columns, taken from CHANNEL_CATALOGUE as the program compiles.
constexpr ModelColumns CHANNEL_INDICES = channel_indices();

// Returns the indices of every column the model fills: the catalogue's from CHANNEL_INDICES,
// the extras looked up in `at`.
ModelColumns model_indices(const ColumnIndex& at) {
    ModelColumns idx = CHANNEL_INDICES;
    for (const ColumnField& field : EXTRA_FIELDS) {
        idx.*field.member = at(field.name);
    }
    for (std::size_t w = 0; w < 4; ++w) {
        for (const WheelField& field : WHEEL_EXTRA_FIELDS) {
            idx.wheel[w].*field.member = at.wheel(w, field.name);
        }
        idx.wheel[w].damage = at("damage.suspension" + std::string(WHEELS[w]));
    }
    return idx;
}

// What stays the same over all runs of one file.
struct Session {
    i64 car_id = 0, stage_id = 0, stage_length = 0, air_temp = 0, wetness = 0;
    std::array<std::array<i64, 8>, 4> tyre_wear{};
    std::array<i64, 4> brake_wear{};
    i64 fuel = 0;
};

// Speed is logged in km/h and temperatures in K, so these units are plain fixed-point ones.
constexpr i64 KMH = ONE;
constexpr i64 KELVIN = ONE;
constexpr i64 DT_DIV = ROWS_PER_SECOND;

// Upshift speeds in km/h for gears 1..5 (index = current gear).
constexpr std::array<i64, 7> UPSHIFT{0, 40, 64, 90, 117, 146, 999};
// Engine speed per km/h in each gear (index = gear; 0 and -1 are handled apart).
constexpr std::array<i64, 7> RPM_PER_KMH{0, 150, 100, 76, 60, 50, 43};

class Model {
public:
    Model(Rng& rng, const ModelColumns& idx, Session& session, i64 run_rows) : rng_(rng), idx_(idx), s_(session) {
        target_speed_ = Wander(rng, 95 * KMH, 40 * KMH, 10 * ROWS_PER_SECOND, 22 * KMH, 172 * KMH);
        steer_ = Wander(rng, 0, ONE / 4, 3 * ROWS_PER_SECOND, -ONE, ONE);
        slope_ = Wander(rng, 0, ONE / 25, 12 * ROWS_PER_SECOND, -ONE / 6, ONE / 6);
        lateral_slip_ = Wander(rng, 0, ONE / 2, 2 * ROWS_PER_SECOND, -3 * ONE, 3 * ONE);
        vertical_ = Wander(rng, 0, ONE / 8, ROWS_PER_SECOND / 5, -ONE, ONE);
        coolant_ = Wander(rng, 362 * KELVIN, 3 * KELVIN, 40 * ROWS_PER_SECOND, 340 * KELVIN, 380 * KELVIN);
        diff_ = Wander(rng, ONE / 3, ONE / 6, ROWS_PER_SECOND, 0, ONE);
        heading_ = rng.range(-PI, PI - 1);
        pos_ = {rng.range(-4000, 4000) * ONE, rng.range(80, 900) * ONE, rng.range(-4000, 4000) * ONE};
        engine_temp_ = rng.range(368, 376) * KELVIN;
        oil_temp_ = rng.range(360, 372) * KELVIN;
        gearbox_temp_ = rng.range(330, 350) * KELVIN;
        turbo_rpm_ = 30'000 * ONE;
        if (run_rows >= 4 * ROWS_PER_SECOND) {
            reverse_at_ = run_rows / 2 + rng.range(0, run_rows / 10);
        }
        for (std::size_t w = 0; w < 4; ++w) {
            Wheel& wh = wheel_[w];
            wh.bump = Wander(rng, 0, 450 * ONE, ROWS_PER_SECOND / 4, -2500 * ONE, 2500 * ONE);
            wh.temp = rng.range(300, 318) * KELVIN;
            wh.disk = rng.range(310, 360) * KELVIN;
            wh.layer = wh.disk + rng.range(0, 15) * KELVIN;
            wh.rim = rng.range(295, 310) * KELVIN;
            wh.rolled = rng.range(0, 2 * ONE);
            for (auto& seg : wh.segment)
                seg = Wander(rng, 0, 2 * ONE, 6 * ROWS_PER_SECOND, -8 * ONE, 8 * ONE);
            wh.surface = rng.range(0, 9) < 8 ? 2 : 5;
            wh.defl = static_defl(w);
        }
    }

    // Fills `v` (one fixed-point or integer value per column) for run row `r`.
    void step(i64 r, std::vector<i64>& v) {
        drive(r);
        body(v);
        const i64 lat_acc = mul(speed_ms(), yaw_rate_);
        for (std::size_t w = 0; w < 4; ++w)
            wheel_step(w, lat_acc, v);
        engine(r, v);
        v[idx_.progress] = travel_ / (s_.stage_length / ONE);
        v[idx_.race_time] = r * ONE / DT_DIV;
        v[idx_.speed] = speed_;
        v[idx_.rpm] = rpm_;
        v[idx_.gear] = gear_;
        v[idx_.drive_line] = travel_ - travel_ / 97 + offset_line();
        v[idx_.travel] = travel_;
        v[idx_.to_end] = s_.stage_length - travel_;
        v[idx_.steering] = steering_;
        v[idx_.throttle] = throttle_;
        v[idx_.brake] = brake_;
        v[idx_.clutch] = clutch_;
        v[idx_.foot_pressure] = mul(brake_, brake_) + brake_ / 20;
        v[idx_.hand_pressure] = handbrake_;
        controls_and_timing(r, v);
    }

private:
    // Fills the session, the driver's commands and the stage timing; never fails.
    void controls_and_timing(i64 r, std::vector<i64>& v) {
        v[idx_.car_id] = s_.car_id;
        v[idx_.stage_id] = s_.stage_id;
        v[idx_.gear_up] = shift_ == 1 ? 1 : 0;
        v[idx_.gear_down] = shift_ == -1 ? 1 : 0;
        v[idx_.c_handbrake] = handbrake_cmd_;
        v[idx_.c_throttle] = throttle_cmd_;
        v[idx_.c_brake] = brake_cmd_;
        v[idx_.c_clutch] = clutch_ > ONE / 2 ? ONE : 0;
        v[idx_.c_steering] = steer_.value();
        v[idx_.air_temp] = s_.air_temp;
        v[idx_.wetness] = s_.wetness;
        const i64 checkpoint = travel_ * 4 / s_.stage_length;
        v[idx_.checkpoint] = checkpoint;
        if (checkpoint != last_checkpoint_) {
            last_checkpoint_ = checkpoint;
            split_ = r * ONE / DT_DIV;
        }
        v[idx_.split_time] = split_;
        v[idx_.penalty_time] = 0;
        v[idx_.finished] = travel_ >= s_.stage_length ? 1 : 0;
        shift_ = 0;
    }

    struct Wheel {
        Wander bump;
        std::array<Wander, 8> segment;
        i64 defl = 0, temp = 0, disk = 0, layer = 0, rim = 0, rolled = 0, surface = 2, wear_energy = 0;
    };

    // Returns the speed in m/s; never fails.
    i64 speed_ms() const noexcept { return speed_ * 10 / 36; }

    // Returns the suspension deflection of wheel `w` with the car at rest.
    static i64 static_defl(std::size_t w) noexcept { return w < 2 ? 78 * ONE / 1000 : 71 * ONE / 1000; }

    // Returns how far the car runs off the ideal line, which the drive line location lags by.
    i64 offset_line() const noexcept { return mul(lateral_slip_.value(), ONE / 3); }

    // Moves the driver's inputs, the gearbox and the car's path on by one row; never fails.
    void drive(i64 r) {
        const i64 target = target_speed_.step(rng_);
        const i64 steer_in = steer_.step(rng_);
        int want_gear = gear_;
        const i64 want = speed_change(r, target, want_gear);
        speed_ = std::max<i64>(0, speed_ + want);
        shift_and_pedals(want_gear, steer_in);
        move_car(want);
        const i64 target_rpm = gear_ <= 0 ? (gear_ == 0 ? 900 * ONE + 5200 * throttle_ : 900 * ONE + speed_ * 180)
                                          : 950 * ONE + speed_ * RPM_PER_KMH[static_cast<std::size_t>(gear_)];
        rpm_ = std::min<i64>(7650 * ONE,
                             ease(rpm_ == 0 ? 900 * ONE : rpm_, target_rpm, 3) + rng_.range(-ONE * 2, ONE * 2));
        if (r == 0)
            rpm_ = 900 * ONE;
    }

    // Returns the driver's change of speed in row `r` towards `target`, setting the pedal
    // commands and, in `want_gear`, the gear the driver wants.
    i64 speed_change(i64 r, i64 target, int& want_gear) {
        // The engine pulls hard from low speed and ever less towards the top.
        const i64 max_up = std::max<i64>(2 * KMH, 16 * KMH - speed_ / 12) / DT_DIV, max_down = 32 * KMH / DT_DIV;
        if (r < ROWS_PER_SECOND / 4) {
            // Held at the start line: neutral first, then first gear with the revs up.
            want_gear = r < ROWS_PER_SECOND / 10 ? 0 : 1;
            throttle_cmd_ = r < ROWS_PER_SECOND / 10 ? 0 : ONE * 45 / 100;
            brake_cmd_ = ONE;
            return -speed_;
        }
        if (reverse_at_ > 0 && r >= reverse_at_ && !reversed_) {
            return off_the_road(r, max_up, max_down, want_gear);
        }
        const i64 want = std::clamp((target - speed_) / 50, -max_down, max_up);
        throttle_cmd_ = want > 0 ? ONE / 3 + want * (2 * ONE / 3) / max_up : 0;
        brake_cmd_ = want < 0 ? -want * ONE / max_down : 0;
        if (gear_ >= 1 && speed_ > UPSHIFT[static_cast<std::size_t>(gear_)] * KMH)
            want_gear = gear_ + 1;
        if (gear_ > 1 && speed_ < (UPSHIFT[static_cast<std::size_t>(gear_ - 1)] - 12) * KMH)
            want_gear = gear_ - 1;
        if (gear_ < 1)
            want_gear = 1;
        return want;
    }

    // Returns the change of speed in row `r` while off the road: stop, back out in reverse,
    // stop, then drive on; sets the pedal commands and `want_gear` as speed_change() does.
    i64 off_the_road(i64 r, i64 max_up, i64 max_down, int& want_gear) {
        if (reverse_from_ == 0) {
            const i64 want = std::max(-max_down, -speed_);
            brake_cmd_ = ONE;
            throttle_cmd_ = 0;
            if (speed_ + want == 0)
                reverse_from_ = r + 1;
            return want;
        }
        const i64 rev_len = 2 * ROWS_PER_SECOND;
        const i64 t = r - reverse_from_;
        want_gear = -1;
        const i64 back = t < rev_len / 2 ? 6 * KMH : 0;
        i64 want = std::clamp((back - speed_) / 15, -max_down / 4, max_up / 4);
        if (back == 0 && speed_ < KMH / 5)
            want = -speed_;
        throttle_cmd_ = want > 0 ? ONE * 3 / 10 : 0;
        brake_cmd_ = want < 0 ? ONE / 3 : 0;
        reversed_ = t >= rev_len && speed_ + want == 0;
        return want;
    }

    // Changes gear to `want_gear` with the clutch, and moves the pedals and the steering
    // towards their commands and `steer_in`; never fails.
    void shift_and_pedals(int want_gear, i64 steer_in) {
        if (want_gear != gear_) {
            shift_ = want_gear > gear_ ? 1 : -1;
            gear_ = want_gear;
            clutch_ = ONE;
        } else {
            clutch_ = clutch_ * 7 / 8;
            if (clutch_ < ONE / 500)
                clutch_ = 0;
        }
        throttle_ = ease(throttle_, clutch_ > ONE / 2 ? 0 : throttle_cmd_, 5);
        brake_ = ease(brake_, brake_cmd_, 4);
        // Tight, slow corners get a pull of the handbrake.
        const bool hairpin =
            speed_ < 55 * KMH && speed_ > 15 * KMH && (steer_in > ONE * 6 / 10 || steer_in < -ONE * 6 / 10);
        handbrake_cmd_ = hairpin ? ONE : 0;
        handbrake_ = ease(handbrake_, handbrake_cmd_, 6);
        steering_ = ease(steering_, steer_in, 3);
    }

    // Moves the car along its heading by one row, after a change of speed of `want`; never fails.
    void move_car(i64 want) {
        const i64 v = speed_ms() * (gear_ == -1 ? -1 : 1);
        const i64 prev_yaw_rate = yaw_rate_;
        yaw_rate_ = mul(mul(steering_, v), ONE * 7 / 100) + mul(handbrake_, v) / 40;
        yaw_acc_ = ease(yaw_acc_, (yaw_rate_ - prev_yaw_rate) * DT_DIV, 4);
        heading_ = wrap_angle(heading_ + yaw_rate_ / DT_DIV);
        pos_[0] += mul(v, cos_fixed(heading_)) / DT_DIV;
        pos_[2] += mul(v, sin_fixed(heading_)) / DT_DIV;
        pos_[1] += mul(v, slope_.step(rng_)) / DT_DIV;
        travel_ += (v < 0 ? -v : v) / DT_DIV;
        const i64 prev_long = long_acc_;
        long_acc_ = want * DT_DIV * 10 / 36;
        jerk_ = (long_acc_ - prev_long) * DT_DIV / 200;
    }

    // Fills the body's velocities, accelerations and attitude; never fails.
    void body(std::vector<i64>& v) {
        const i64 vms = speed_ms() * (gear_ == -1 ? -1 : 1);
        const i64 lat_acc = mul(vms, yaw_rate_);
        const i64 slip = mul(lateral_slip_.step(rng_), std::min(ONE, vms / 20));
        const i64 vert = vertical_.step(rng_);
        const i64 prev_roll = roll_, prev_pitch = pitch_;
        roll_ = ease(roll_, lat_acc / 260, 6);
        pitch_ = ease(pitch_, slope_.value() - long_acc_ / 300, 6);
        const std::array<i64, 3> lin_vel{slip, vert / 3, vms};
        const std::array<i64, 3> ang_vel{(pitch_ - prev_pitch) * DT_DIV, yaw_rate_, (roll_ - prev_roll) * DT_DIV};
        const std::array<i64, 3> lin_acc{lat_acc + vert * 3, vert * 12 - jerk_ / 8, long_acc_ + vert};
        const std::array<i64, 3> ang_acc{(ang_vel[0] - ang_vel_[0]) * DT_DIV / 8, yaw_acc_,
                                         (ang_vel[2] - ang_vel_[2]) * DT_DIV / 8};
        for (std::size_t a = 0; a < 3; ++a) {
            avg_lin_acc_[a] = ease(avg_lin_acc_[a], lin_acc[a], 30);
            avg_ang_acc_[a] = ease(avg_ang_acc_[a], ang_acc[a], 30);
            v[idx_.lin_vel[a]] = lin_vel[a];
            v[idx_.ang_vel[a]] = ang_vel[a];
            v[idx_.lin_acc[a]] = lin_acc[a];
            v[idx_.ang_acc[a]] = ang_acc[a];
            v[idx_.avg_lin_acc[a]] = avg_lin_acc_[a];
            v[idx_.avg_ang_acc[a]] = avg_ang_acc_[a];
            // The relative channels are measured against the surface under the car.
            v[idx_.rel_lin_vel[a]] = lin_vel[a] - lin_vel[a] / 50;
            v[idx_.rel_ang_vel[a]] = ang_vel[a] + ang_vel[a] / 40;
            v[idx_.rel_lin_acc[a]] = lin_acc[a] - lin_acc[a] / 60;
            v[idx_.rel_ang_acc[a]] = ang_acc[a] + ang_acc[a] / 70;
            v[idx_.pos[a]] = pos_[a];
        }
        ang_vel_ = ang_vel;
        v[idx_.roll] = roll_;
        v[idx_.pitch] = pitch_;
        v[idx_.yaw] = heading_;
    }

    // Fills suspension, brake and tyre values of wheel `w`; never fails.
    void wheel_step(std::size_t w, i64 lat_acc, std::vector<i64>& v) {
        Wheel& wh = wheel_[w];
        const WheelColumns& at = idx_.wheel[w];
        const bool front = w < 2, left = w % 2 == 0;
        // Load moves forward under braking and outward in corners.
        const i64 base = front ? 3350 * ONE : 2950 * ONE;
        const i64 pitch_shift = -long_acc_ * 125 * (front ? 1 : -1);
        const i64 roll_shift = lat_acc * 115 * (left ? -1 : 1);
        const i64 spring = std::max<i64>(0, base + pitch_shift + roll_shift + wh.bump.step(rng_));
        const i64 defl = spring / 42'000;
        const i64 defl_vel = (defl - wh.defl) * DT_DIV;
        wh.defl = defl;
        const i64 damping = defl_vel * 2'900;
        const std::size_t mate = left ? w + 1 : w - 1;
        const i64 rollbar = (defl - wheel_[mate].defl) * 17'500;
        v[at.defl] = defl;
        v[at.defl_vel] = defl_vel;
        v[at.inner_bump] = defl > 125 * ONE / 1000 ? defl_vel : 0;
        v[at.outer_bump] = defl < 30 * ONE / 1000 ? defl_vel : 0;
        v[at.helper] = defl < 40 * ONE / 1000 ? 1 : 0;
        v[at.spring] = spring;
        v[at.damping] = damping;
        v[at.strut] = spring + damping;
        v[at.rollbar] = rollbar;
        v[at.load] = spring + damping / 3;
        brakes(w, v);
        tyres(w, lat_acc, spring - base, v);
    }

    // Fills the brake values of wheel `w`: brakes heat with braking power and cool faster the
    // faster the car goes; never fails.
    void brakes(std::size_t w, std::vector<i64>& v) {
        Wheel& wh = wheel_[w];
        const WheelColumns& at = idx_.wheel[w];
        const bool front = w < 2;
        const i64 vms = speed_ms();
        const i64 heat = mul(brake_, vms) * (front ? 5 : 3) / DT_DIV;
        const i64 cool = mul(wh.disk - 300 * KELVIN, ONE / 90 + vms / 400) / DT_DIV;
        wh.layer += heat * 3 / 2 - mul(wh.layer - wh.disk, ONE * 3) / DT_DIV;
        wh.disk += heat - cool;
        wh.rim = ease(wh.rim, wh.disk / 3 + 200 * KELVIN, 900);
        wh.wear_energy += heat;
        if (wh.wear_energy > 400 * ONE) {
            wh.wear_energy = 0;
            s_.brake_wear[w] = std::max<i64>(0, s_.brake_wear[w] - 1);
        }
        v[at.disk] = round_to_int(wh.disk);
        v[at.disk_layer] = round_to_int(wh.layer);
        v[at.brake_wear] = s_.brake_wear[w];
        v[at.rim] = wh.rim;
    }

    // Fills the tyre values of wheel `w`, whose load is `extra_load` above its share at rest:
    // tyres warm with load and cornering and cool towards the air; never fails.
    void tyres(std::size_t w, i64 lat_acc, i64 extra_load, std::vector<i64>& v) {
        Wheel& wh = wheel_[w];
        const WheelColumns& at = idx_.wheel[w];
        const bool front = w < 2;
        const i64 vms = speed_ms();
        const i64 abs_lat = lat_acc < 0 ? -lat_acc : lat_acc;
        const i64 warm_to = 300 * KELVIN + abs_lat * 3 + vms / 2 + extra_load / 400;
        wh.temp = ease(wh.temp, warm_to, 2'400);
        const i64 tread = wh.temp + abs_lat / 2;
        v[at.temp] = wh.temp;
        v[at.tread] = tread;
        v[at.tyre] = wh.temp - 2 * KELVIN + wh.temp / 1000;
        v[at.pressure] = 165'000 * ONE + (wh.temp - 273 * KELVIN) * 620;
        for (std::size_t k = 0; k < 8; ++k)
            v[at.segment_temp[k]] = tread + wh.segment[k].step(rng_);
        const i64 slip_ratio = (throttle_ - brake_) / 25 + wh.bump.value() / 60'000;
        for (std::size_t k = 0; k < 8; ++k) {
            s_.tyre_wear[w][k] += (vms / 2'000 + abs_lat / 900) / DT_DIV + static_cast<i64>(k) * 3;
            v[at.wear[k]] = s_.tyre_wear[w][k];
        }
        wh.rolled = (wh.rolled + vms / DT_DIV) % (2 * ONE);
        v[at.segment] = wh.rolled * 8 / (2 * ONE);
        v[at.ang_vel] = vms * 100 / 32 * (gear_ == -1 ? -1 : 1);
        v[at.slip_ratio] = slip_ratio;
        v[at.slip_angle] = mul(lateral_slip_.value(), ONE / 9) + mul(steering_, ONE / 7) * (front ? 1 : 0);
        v[at.surface] = wh.surface;
        v[at.damage] = s_.tyre_wear[w][0] / 5'000;
    }

    // Fills engine, drivetrain and damage values; never fails.
    void engine(i64 r, std::vector<i64>& v) {
        const i64 boost = mul(throttle_, mul(rpm_ / 7000, ONE * 3 / 2));
        turbo_pressure_ = ease(turbo_pressure_, ONE + boost, 12);
        turbo_rpm_ = ease(turbo_rpm_, 30'000 * ONE + boost * 80'000, 15);
        const i64 torque = mul(throttle_, 410 * ONE + turbo_pressure_ * 40) - (ONE - throttle_) / 50 * 30;
        engine_temp_ = ease(engine_temp_, 372 * KELVIN + throttle_ * 14, 9'000);
        oil_temp_ = ease(oil_temp_, 366 * KELVIN + rpm_ / 700, 12'000);
        gearbox_temp_ = ease(gearbox_temp_, 345 * KELVIN + speed_ / 10, 15'000);
        s_.fuel = std::max<i64>(0, s_.fuel - mul(throttle_, rpm_) / 80'000'000 - ONE / 500'000);
        v[idx_.radiator] = coolant_.step(rng_) - 6 * KELVIN;
        v[idx_.coolant] = coolant_.value();
        v[idx_.engine_temp] = engine_temp_;
        v[idx_.turbo_pressure] = turbo_pressure_;
        v[idx_.turbo_rpm] = turbo_rpm_;
        v[idx_.oil_temp] = oil_temp_;
        v[idx_.oil_pressure] = 150'000 * ONE + rpm_ * 45;
        v[idx_.torque] = torque;
        v[idx_.power] = mul(torque, rpm_ * 2 * 314 / 100 / 60);
        v[idx_.fuel] = s_.fuel;
        v[idx_.throttle_body] = throttle_ + (throttle_ > 0 ? 0 : ONE / 50);
        v[idx_.running] = 1;
        v[idx_.anti_lag] = throttle_ < ONE / 10 && speed_ > 30 * KMH ? 1 : 0;
        v[idx_.gearbox_temp] = gearbox_temp_;
        const i64 diff = diff_.step(rng_);
        v[idx_.diff_front] = diff;
        v[idx_.diff_center] = diff / 2 + brake_ / 3;
        v[idx_.diff_rear] = mul(diff, ONE * 3 / 4);
        // Damage only ever grows, in small steps now and then.
        if (rng_.range(0, 4'000) == 0)
            damage_[static_cast<std::size_t>(rng_.range(0, 4))] += rng_.range(1, 40'000);
        v[idx_.dmg_engine] = damage_[0];
        v[idx_.dmg_gearbox] = damage_[1];
        v[idx_.dmg_radiator] = damage_[2];
        v[idx_.dmg_turbo] = damage_[3];
        v[idx_.dmg_body] = damage_[4] + r * 3;
    }

    Rng& rng_;
    const ModelColumns& idx_;
    Session& s_;
    Wander target_speed_, steer_, slope_, lateral_slip_, vertical_, coolant_, diff_;
    std::array<Wheel, 4> wheel_{};
    i64 speed_ = 0, rpm_ = 0, throttle_ = 0, brake_ = 0, clutch_ = 0, steering_ = 0, handbrake_ = 0;
    i64 throttle_cmd_ = 0, brake_cmd_ = 0, handbrake_cmd_ = 0;
    int gear_ = 0, shift_ = 0;
    i64 heading_ = 0, yaw_rate_ = 0, yaw_acc_ = 0, long_acc_ = 0, jerk_ = 0, roll_ = 0, pitch_ = 0, travel_ = 0;
    std::array<i64, 3> pos_{}, ang_vel_{}, avg_lin_acc_{}, avg_ang_acc_{};
    i64 engine_temp_ = 0, oil_temp_ = 0, gearbox_temp_ = 0, turbo_pressure_ = ONE, turbo_rpm_ = 0;
    std::array<i64, 5> damage_{};
    i64 reverse_at_ = 0, reverse_from_ = 0, last_checkpoint_ = 0, split_ = 0;
    bool reversed_ = false;
};

// Dates: days since 1970-01-01 to and from the civil calendar.

// Returns the day number of a proleptic Gregorian date.
i64 days_from_civil(i64 y, i64 m, i64 d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const i64 yoe = y - era * 400;
    const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Returns the end of "YYYY-MM-DD hh:mm:ss.mmm" for `ms` since 1970, written at `p`.
char* put_timestamp(char* p, i64 ms) noexcept {
    const i64 days = ms / 86'400'000;
    i64 rest = ms % 86'400'000;
    const i64 z = days + 719468;
    const i64 era = (z >= 0 ? z : z - 146096) / 146097;
    const i64 doe = z - era * 146097;
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const i64 mp = (5 * doy + 2) / 153;
    const i64 d = doy - (153 * mp + 2) / 5 + 1;
    const i64 m = mp < 10 ? mp + 3 : mp - 9;
    const i64 y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    p = put_padded(p, static_cast<u64>(y), 4);
    *p++ = '-';
    p = put_padded(p, static_cast<u64>(m), 2);
    *p++ = '-';
    p = put_padded(p, static_cast<u64>(d), 2);
    *p++ = ' ';
    p = put_padded(p, static_cast<u64>(rest / 3'600'000), 2);
    rest %= 3'600'000;
    *p++ = ':';
    p = put_padded(p, static_cast<u64>(rest / 60'000), 2);
    rest %= 60'000;
    *p++ = ':';
    p = put_padded(p, static_cast<u64>(rest / 1000), 2);
    *p++ = '.';
    return put_padded(p, static_cast<u64>(rest % 1000), 3);
}

// Output.

// Buffers text and hands it to the file in large blocks.
class Writer {
public:
    explicit Writer(std::FILE* file) : file_(file), buf_(BLOCK + SLACK) {}

    // Returns where the next bytes go; at least SLACK bytes are free there.
    char* cursor() noexcept { return buf_.data() + used_; }

    // Records that text was written up to `end`, flushing a full block; false on a write error.
    bool commit(char* end) {
        used_ = static_cast<std::size_t>(end - buf_.data());
        return used_ < BLOCK || flush();
    }

    // Writes out everything buffered; false on a write error.
    bool flush() {
        const bool ok = std::fwrite(buf_.data(), 1, used_, file_) == used_;
        used_ = 0;
        return ok;
    }

    static constexpr std::size_t SLACK = 64 * 1024;

private:
    static constexpr std::size_t BLOCK = 4 * 1024 * 1024;
    std::FILE* file_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

// The command line, checked.
struct Options {
    i64 rows = 1200;
    i64 runs = 1;
    bool crlf = false;
    u64 seed = 1;
    std::string output;
};

constexpr std::string_view USAGE =
    "usage: gen_telemetry [--rows N] [--runs K] [--crlf] [--seed S] [--output FILE]\n"
    "  --rows N       data rows in all (default 1200)\n"
    "  --runs K       runs the rows are split into, evenly (default 1)\n"
    "  --crlf         end lines with CR LF instead of LF\n"
    "  --seed S       seed of the made-up drive (default 1)\n"
    "  --output FILE  write to FILE instead of standard output\n";

// Returns the whole of `text` as a number, or nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Returns whether `text` is a valid value of option `arg` (one of --rows, --runs, --seed,
// --output), storing it in `opt`.
bool take_value(Options& opt, std::string_view arg, std::string_view text) {
    if (arg == "--output") {
        opt.output = std::string(text);
        return !opt.output.empty();
    }
    if (arg == "--seed") {
        const auto n = parse_number<u64>(text);
        opt.seed = n.value_or(0);
        return n.has_value();
    }
    const auto n = parse_number<i64>(text);
    (arg == "--rows" ? opt.rows : opt.runs) = n.value_or(0);
    return n.has_value() && *n >= 1;
}

// Returns the parsed options, or nothing after printing why they are wrong.
std::optional<Options> parse_options(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const int at = i;
        const std::string_view arg = argv[i];
        bool ok = true;
        if (arg == "--crlf") {
            opt.crlf = true;
        } else if (arg == "--rows" || arg == "--runs" || arg == "--seed" || arg == "--output") {
            ok = i + 1 < argc && take_value(opt, arg, argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            std::exit(0);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "gen_telemetry: bad argument '%s%s%s'\n", argv[at], i > at ? " " : "",
                         i > at ? argv[i] : "");
            std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
            return std::nullopt;
        }
    }
    if (opt.runs > opt.rows) {
        std::fprintf(stderr, "gen_telemetry: %lld runs need at least as many rows\n", static_cast<long long>(opt.runs));
        return std::nullopt;
    }
    return opt;
}

// What one file's runs share: the car, the stage, the session and the clock at the first row.
struct Scene {
    std::string_view car;
    std::string_view stage;
    Session session;
    i64 start_ms = 0;
};

// Returns a new scene for `opt`'s rows and runs, drawn from `rng`.
Scene new_scene(Rng& rng, const Options& opt) {
    constexpr std::array<std::string_view, 6> CARS{"Skoda Fabia Rally2 evo", "Hyundai i20 N Rally2",
                                                   "Citroen C3 Rally2",      "Ford Fiesta Rally2",
                                                   "Volkswagen Polo GTI R5", "Lancia Delta HF Integrale"};
    constexpr std::array<std::string_view, 6> STAGES{"Sweet Lamb", "Hafren", "Kaitseliit",
                                                     "Sorica",     "Fafe",   "Mustalampi"};
    Scene scene;
    scene.car = CARS[static_cast<std::size_t>(rng.range(0, CARS.size() - 1))];
    scene.stage = STAGES[static_cast<std::size_t>(rng.range(0, STAGES.size() - 1))];
    Session& session = scene.session;
    session.car_id = rng.range(100, 999);
    session.stage_id = rng.range(1, 600);
    // Long enough that even the longest run ends before the finish line.
    const i64 longest_run = (opt.rows + opt.runs - 1) / opt.runs;
    session.stage_length =
        std::max(rng.range(7'000, 16'000), longest_run * 30 / ROWS_PER_SECOND + rng.range(300, 1'500)) * ONE;
    session.air_temp = rng.range(280'000, 302'000) * (ONE / 1000);
    session.wetness = rng.range(0, 3) == 0 ? rng.range(1, 900) * (ONE / 1000) : 0;
    session.fuel = rng.range(40, 70) * ONE;
    for (auto& wheel : session.tyre_wear) {
        for (auto& segment : wheel)
            segment = rng.range(0, 60'000) * (ONE / 10'000);
    }
    for (auto& brake : session.brake_wear)
        brake = rng.range(80, 100);
    scene.start_ms = (days_from_civil(2024, 5, 1) * 86'400 + rng.range(8 * 3600, 18 * 3600)) * 1000 + rng.range(0, 999);
    return scene;
}

// Returns the end of the text of value `n` of column `c` in the row written at `ms`.
char* put_cell(char* p, const Column& column, std::size_t c, i64 n, const ModelColumns& idx, const Scene& scene,
               i64 ms) {
    switch (column.fmt) {
        case Fmt::Int:
            return put_int(p, n);
        case Fmt::G6:
            return put_g6(p, n);
        case Fmt::F2:
            return put_fixed(p, n, 2);
        case Fmt::F3:
            return put_fixed(p, n, 3);
        case Fmt::F4:
            return put_fixed(p, n, 4);
        case Fmt::F6:
            return put_fixed(p, n, 6);
        case Fmt::Text:
            break;
    }
    if (c == idx.utc) {
        return put_timestamp(p, ms);
    }
    const std::string_view text = c == idx.car ? scene.car : scene.stage;
    return std::copy(text.begin(), text.end(), p);
}

// Returns false when writing the header line of `cols` in `order` to `out` failed.
bool write_header(const std::vector<Column>& cols, const std::vector<std::size_t>& order, std::string_view eol,
                  std::FILE* out) {
    std::string header;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0)
            header += '\t';
        header += cols[order[i]].name;
    }
    header += eol;
    return std::fwrite(header.data(), 1, header.size(), out) == header.size();
}

// Returns 0 after writing the whole file, 1 when writing failed.
int generate(const Options& opt, std::FILE* out) {
    Rng rng(opt.seed);
    const std::vector<Column> cols = all_columns();
    const ColumnIndex at(cols);
    const ModelColumns idx = model_indices(at);

    // Loggers write columns in whatever order their plugin registered them.
    std::vector<std::size_t> order(cols.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = order.size() - 1; i > 0; --i) {
        std::swap(order[i], order[static_cast<std::size_t>(rng.range(0, static_cast<i64>(i)))]);
    }
    Scene scene = new_scene(rng, opt);
    const std::string_view eol = opt.crlf ? "\r\n" : "\n";
    Writer writer(out);
    if (!write_header(cols, order, eol, out))
        return 1;

    std::vector<i64> values(cols.size(), 0);
    for (i64 run = 0; run < opt.runs; ++run) {
        const i64 run_rows = opt.rows / opt.runs + (run < opt.rows % opt.runs ? 1 : 0);
        Model model(rng, idx, scene.session, run_rows);
        for (i64 r = 0; r < run_rows; ++r) {
            model.step(r, values);
            values[idx.steps] = (r + 1) * STEPS_PER_ROW;
            char* p = writer.cursor();
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i > 0)
                    *p++ = '\t';
                const std::size_t c = order[i];
                p = put_cell(p, cols[c], c, values[c], idx, scene, scene.start_ms + r * 1000 / ROWS_PER_SECOND);
            }
            p = std::copy(eol.begin(), eol.end(), p);
            if (!writer.commit(p))
                return 1;
        }
        // The next attempt starts a few minutes after this one ended.
        scene.start_ms += run_rows * 1000 / ROWS_PER_SECOND + rng.range(120'000, 540'000);
    }
    return writer.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto opt = parse_options(argc, argv);
    if (!opt)
        return 2;
    std::FILE* out = stdout;
    if (!opt->output.empty()) {
        out = std::fopen(opt->output.c_str(), "wb");
        if (out == nullptr) {
            std::fprintf(stderr, "gen_telemetry: cannot create %s: %s\n", opt->output.c_str(), std::strerror(errno));
            return 1;
        }
    } else {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    }
    int status = generate(*opt, out);
    if (std::fflush(out) != 0)
        status = 1;
    if (out != stdout && std::fclose(out) != 0)
        status = 1;
    if (status != 0)
        std::fprintf(stderr, "gen_telemetry: write failed\n");
    return status;
}
