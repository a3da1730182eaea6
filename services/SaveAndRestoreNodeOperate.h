#pragma once
// The save operation: the progress sink of a save (loads report to the scan
// service).
#include "services/UIOperation.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

class VXSaveAndRestoreNodeOperate : public VXUIOperation {
public:
    // Never destroyed: a save thread may still report at exit.
    static VXSaveAndRestoreNodeOperate& instance();

    // Keeps the record; a finished record ends the operation.
    void UpdateProgress(_PROGRESS_INFO* info) override;
    // Continued() answers 0 once StopOperation was called: the save ends
    // then and removes its file (the program quits meanwhile).

    // The block device the save's file is written on (0: none known, as on
    // a file system of no block device), set before the save starts.
    void SetDestination(dev_t device) { m_destination = device; }
    // The I/O requests that device has completed so far; none when no
    // device is known or its counts cannot be read. A save that reports
    // nothing for a while (its stopped copy put back piece by piece on a
    // slow card) is still writing while this grows.
    std::optional<std::uint64_t> DestinationRequestsDone() const;

protected:
    VXSaveAndRestoreNodeOperate() = default;

private:
    std::atomic<dev_t> m_destination{0};
};
