#pragma once
// The process's one timing thread ("camdrv-timer"): it calls a function when
// the process clock (base/clock.h) reaches a wall or a steady time. Context
// deadlines and the interval timer's tickers both ride on it, so that every
// deadline and ticker of the process costs one thread in all.
//
// The function runs on the timing thread and must return at once and not
// throw: real work goes to a task. Alarms run in time order, across both
// clocks also when the thread finds several due at once; alarms due at the
// same time of the same clock run in the order they were set. CancelAlarm
// drops an alarm that has not begun to run;
// it never waits for one that runs, and an id that has run or was cancelled
// is ignored. The thread starts with the first alarm and lives as long as
// the process.
//
// The thread waits on the steady clock only, so no step of the machine's
// clock makes it sleep past a steady alarm; while a wall alarm is queued it
// looks at the wall clock again at least once a second, so a wall alarm
// fires within a second of its time being reached, also after a step. Setting
// an alarm earlier than those queued, or cancelling the one at the head,
// wakes it.
#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace camdrv::base {

using AlarmId = uint64_t;  // never 0

AlarmId SetAlarm(WallTime at, std::function<void()> f);
AlarmId SetAlarm(SteadyTime at, std::function<void()> f);
void CancelAlarm(AlarmId id);

}  // namespace camdrv::base
