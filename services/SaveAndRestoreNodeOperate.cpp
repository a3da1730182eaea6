#include "services/SaveAndRestoreNodeOperate.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

VXSaveAndRestoreNodeOperate& VXSaveAndRestoreNodeOperate::instance() {
    static VXSaveAndRestoreNodeOperate* const op = new VXSaveAndRestoreNodeOperate;
    return *op;
}

void VXSaveAndRestoreNodeOperate::UpdateProgress(_PROGRESS_INFO* info) {
    if (!info) return;
    SetProgressInfo(*info);
    if (info->state == PROGRESS_FINISHED) {
        std::printf("=====Scan Progress finished!=====\n");
        FinishOperation();
        return;
    }
    SetNeedUIUpdate(1);
}

std::optional<std::uint64_t> VXSaveAndRestoreNodeOperate::DestinationRequestsDone() const {
    const dev_t device = m_destination.load();
    if (device == 0) return std::nullopt;
    // The kernel's counts of the device (a partition has its own): reads,
    // writes, discards and flushes completed are the 1st, 5th, 12th and
    // 16th numbers (older kernels stop after the 11th).
    std::ifstream stat("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                       "/stat");
    std::uint64_t done = 0, value = 0;
    int field = 0;
    while (stat >> value) {
        ++field;
        if (field == 1 || field == 5 || field == 12 || field == 16) done += value;
    }
    if (field < 11) return std::nullopt;
    return done;
}
