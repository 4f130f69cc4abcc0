// The statistics the benchmarks print, one definition for all of them, and
// the driver's log clock read as this process's performance counter.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bench {

// The middle value; for an even count the mean of the two middle ones.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Where the median of `values` lies with about 95 % confidence, whatever
// their distribution: the order statistics around the middle that a
// binomial(n, 1/2) count reaches 95 % of the time (normal approximation).
// With few values the range is wide, which is the point of printing it.
struct Range {
    double low;
    double high;
};

inline Range MedianRange(std::vector<double> values)
{
    if (values.empty())
        return {0, 0};
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const double half = 0.98 * std::sqrt(n);
    // Ranks from 1: floor(n/2 - half) and ceil(1 + n/2 + half), kept inside.
    const double low = std::max(1.0, std::floor(n / 2 - half));
    const double high = std::min(n, std::ceil(1 + n / 2 + half));
    return {values[static_cast<size_t>(low) - 1], values[static_cast<size_t>(high) - 1]};
}

// Nearest rank.
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

inline int64_t Ticks()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

inline double TicksPerSecond()
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
}

inline double TicksToMs(int64_t ticks)
{
    return 1000.0 * static_cast<double>(ticks) / TicksPerSecond();
}

// The stand-in stamps each request's arrival with the performance counter
// in 100 ns units, so a stamp and a Ticks() of this process share one clock.
inline int64_t StampToTicks(uint64_t time100ns)
{
    return static_cast<int64_t>(static_cast<double>(time100ns) * TicksPerSecond() / 1e7);
}

// Which of two sides runs first in round `round`: they take turns, so that
// neither always meets the machine warmed up (or slowed down) by the other.
inline bool FirstSideFirst(int round)
{
    return round % 2 == 0;
}

}  // namespace bench
