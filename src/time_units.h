// The units the serving loop's clocks and time-outs are counted in.
// Internal to the library (C++ only).
#ifndef PARVEL_TIME_UNITS_H
#define PARVEL_TIME_UNITS_H

inline constexpr long long NANOSECONDS_PER_MILLISECOND = 1000000LL;

#endif  // PARVEL_TIME_UNITS_H
