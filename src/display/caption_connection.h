#pragma once

#include "display/caption_message.h"

namespace qm {

// One feed connection as the hub sees it: a place to queue frames. Implementations keep
// their own ordered, bounded send queue, so queuing never waits for the network.
class CaptionConnection {
public:
    virtual ~CaptionConnection() = default;

    // Queues a frame behind the ones already queued. False when the connection is closed or
    // has fallen too far behind; it is then closing and will take no more frames.
    virtual bool send(CaptionFrame frame) = 0;
};

}  // namespace qm
