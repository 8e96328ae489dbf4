#pragma once
// One probe as a prober thread keeps it: the hop under way (its address, its easy handle, what
// has come of its answer so far) and its place among the probes that wait or count. Internal to
// the prober; a Transfer belongs to one prober thread and is touched by that thread only (and by
// curl's callbacks, which run on it).
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "services/http_probe.h"
#include "services/probe_address.h"

namespace camdrv::services::probe {

using Clock = std::chrono::steady_clock;

struct Transfer {
  Address addr;  // this hop's address
  // The camera's address, as the probe began: its turns and its connection
  // are remembered by it.
  std::string origin;
  // The descriptors the hop may hold at once (see descriptorsFor).
  size_t descriptors = 1;
  // The camera's last probe got an answer: it goes before those that did not
  // when descriptors are short.
  bool answeredLast = false;
  Clock::time_point queued;  // when the probe came
  Clock::time_point began;   // when its hop started
  int redirects = 0;
  Clock::time_point deadline;
  std::function<void(ProbeResult)> done;
  // The prober thread that drives it, for curl's callbacks.
  void* thread = nullptr;
  // Of the answer being read.
  int status = 0;
  bool statusLine = false;  // its status line is in
  bool headed = false;      // its status line and headers are in
  bool chunked = false;     // its body comes in chunks
  bool keep = true;         // its connection is kept after it
  bool closes = false;      // its connection ends with it (HTTP/1.0, "Connection: close")
  // The probe's outcome is known and handed on; this hop only reads the
  // rest of a short body so that its connection is kept.
  bool draining = false;
  curl_off_t drained = 0;
  Clock::time_point drainUntil;  // when it is cut if it has not ended
  std::list<Transfer*>::iterator drainPos;  // in the thread's drains
  // The camera's next probes, which wait for the body to end rather than
  // open a second connection meanwhile.
  std::vector<std::unique_ptr<Transfer>> parked;
  std::string location;
  CURL* easy = nullptr;
  // No socket could be had for it (EMFILE / ENFILE).
  bool outOfDescriptors = false;
  // The probe was sent once more, on a new connection (fresh, for that hop):
  // the kept one it was sent on failed before the answer began.
  bool again = false;
  bool fresh = false;
  // When the probe got its turn; it counts against the limit until it
  // ends or stalls.
  Clock::time_point admitted;
  bool admittedYet = false;
  char errbuf[CURL_ERROR_SIZE];
};

}  // namespace camdrv::services::probe
