// Shared parts of the benchmark programs: the clock, statistics, the results
// file, and the link side (Link.h).
#pragma once

#include "Link.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

namespace bench {

// CLOCK_MONOTONIC is one clock for all processes of the machine, so stamps
// taken in different processes compare.
inline int64_t now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Stats {
    double median_us = 0;
    double p99_us = 0;
    size_t n = 0;
};

inline Stats stats_of(std::vector<int64_t> ns)
{
    Stats s;
    s.n = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    s.median_us = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    const size_t i99 = std::min(ns.size() - 1, (ns.size() * 99 + 99) / 100 - 1);
    s.p99_us = static_cast<double>(ns[i99]) / 1000.0;
    return s;
}

// Results go to one file as "key value" lines, read back by the report.
inline void put(const std::string& file, const std::string& key, double value)
{
    FILE* f = std::fopen(file.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "%s %.6f\n", key.c_str(), value);
    std::fclose(f);
}

inline void put_stats(const std::string& file, const std::string& key, const Stats& s)
{
    put(file, key + ".median_us", s.median_us);
    put(file, key + ".p99_us", s.p99_us);
    put(file, key + ".n", static_cast<double>(s.n));
}

// A quantile of a few values, such as the ratios of a run's blocks (a sorted
// copy, linear between neighbours).
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// The spread of such values as KEY.median, .q1, .q3, .min and .max.
inline void put_spread(const std::string& file, const std::string& key, const std::vector<double>& v)
{
    put(file, key + ".median", quantile(v, 0.5));
    put(file, key + ".q1", quantile(v, 0.25));
    put(file, key + ".q3", quantile(v, 0.75));
    put(file, key + ".min", quantile(v, 0.0));
    put(file, key + ".max", quantile(v, 1.0));
}

// Every sample of a figure, in microseconds, one a line in the order
// measured, as DIR/KEY (for the pictures); nothing without a DIR.
inline void put_samples(const std::string& dir, const std::string& key, const std::vector<int64_t>& ns)
{
    if (dir.empty()) {
        return;
    }
    FILE* f = std::fopen((dir + "/" + key).c_str(), "w");
    if (f == nullptr) {
        return;
    }
    for (const int64_t t : ns) {
        std::fprintf(f, "%.3f\n", static_cast<double>(t) / 1000.0);
    }
    std::fclose(f);
}

}  // namespace bench
