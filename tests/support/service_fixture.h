// Every test starts and ends with a fresh service and an empty callback slot.
#pragma once

#include "dunvarre.h"
#include "frame_recorder.h"
#include "service_control.h"

#include <gtest/gtest.h>

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { freshStart(); }
    void TearDown() override { freshStart(); }

    void freshStart()
    {
        service.reset();
        setFrameArrivedCallback(nullptr);
        RecorderA::clear();
        RecorderB::clear();
    }

    // Frames to `callback` at `framesPerSecond` (0: unpaced), as a host
    // starts them: the callback set, init, startCapture. A fatal failure
    // when init fails (callers wrap it in ASSERT_NO_FATAL_FAILURE).
    void captureTo(FrameArrivedCallback callback, double framesPerSecond)
    {
        service.setFrameRate(framesPerSecond);
        setFrameArrivedCallback(callback);
        ASSERT_EQ(init(), 1);
        startCapture();
    }

    ServiceControl &service = serviceControl();
};
