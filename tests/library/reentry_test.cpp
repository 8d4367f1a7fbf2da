// A host callback that calls back into the library on the capture thread.
// (Frames that reach the relay when the slot is empty: frame_path_test.cpp.)
#include "support/reentry.h"

// What the contract promises for the calls from inside the callback whose
// effect is the library's: the slot, and registering the relay again. (What
// stopping and starting there does is the service's: services/conformance.)
TEST_F(ReentryTest, CallsFromInsideTheCallbackOnTheCaptureThread)
{
    const Case cases[] = {
        {"setFrameArrivedCallback(other)", [] { setFrameArrivedCallback(RecorderB::callback); },
         Later::otherCallback, true},
        {"setFrameArrivedCallback(NULL)", [] { setFrameArrivedCallback(nullptr); }, Later::nobody,
         true},
        {"init()", [] { init(); }, Later::sameCallback, true},
    };
    for (const Case &c : cases)
        ASSERT_NO_FATAL_FAILURE(checkCallFromInsideTheCallback(c));
}
