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

    ServiceControl &service = serviceControl();
};
