// SIGTERM and SIGINT, the usual ways a host stops a server, still end the
// process by the signal's default action (so the exit status and the absent
// stop line are what a host expects), but only after a hook has run: the
// session uses it to cancel the tool calls in flight and give their clean-up
// (a download removing its partial file) a bounded time.
//
// How: the signals are blocked in every thread and one watcher thread takes
// them with sigwait, runs the hook, restores the default action and raises
// the signal again. A signal that was ignored when the process started stays
// ignored.
//
// Threading: WatchTerminationSignals must run in main before any other thread
// starts, so that every thread inherits the blocked mask. SetTerminationHook
// may be called from any thread.
#pragma once

#include <functional>

namespace tarnwick::mcp {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// starts later) and starts the watcher. Call once.
void WatchTerminationSignals();

// The work to do before the signal ends the process; an empty function for
// none. Returns only when a hook that is running has finished, so an object
// the old hook refers to may be destroyed afterwards.
void SetTerminationHook(std::function<void(int signal_number)> hook);

}  // namespace tarnwick::mcp
