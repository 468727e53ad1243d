#pragma once

namespace qm {

// Marks the calling thread as one that runs a loop on the caption path (engine, display,
// control API): it asks the kernel for a short time slice (a custom slice of the EEVDF
// scheduler, Linux 6.12 and later). A loop woken with a caption then preempts a busy
// core's current task at once instead of waiting for that task's slice to end, a wait of
// up to a few milliseconds that otherwise lands on one caption in a hundred. Only threads
// under the normal policy are changed, and their nice value is kept; kernels without
// custom slices ignore the request. Returns whether the kernel took it.
bool mark_caption_loop_thread();

}  // namespace qm
