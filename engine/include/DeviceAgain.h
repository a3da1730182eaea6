#pragma once
// A device found gone after a long silence may answer again: a card reader
// that reset, a disk that spun up again. Asked before a recovery or a save
// reads it, such a device, found to be the same one (same node, same size),
// is read again instead of being told gone for good.
#include "engine/include/DeviceGone.h"

#include <string>

class IDeviceAgain {
public:
    // True when the device is not gone, or was gone and answers again now.
    virtual bool AnswersAgain() = 0;
    // The bytes of its first sector as it answered them (a volume's boot
    // sector, a disk's table), kept from its first read there: what tells
    // the medium while it does not answer. False when none was read.
    virtual bool KeptFirstSector(std::string&) { return false; }

protected:
    ~IDeviceAgain() = default;
};

// False while the device stays gone; true for a device that cannot tell.
inline bool DeviceAnswersAgain(IStorageDevice* device) {
    if (!DeviceGone(device)) return true;
    auto* again = dynamic_cast<IDeviceAgain*>(device);
    return again && again->AnswersAgain();
}

// The first sector the device kept (IDeviceAgain::KeptFirstSector), when
// it can tell.
inline bool DeviceKeptFirstSector(IStorageDevice* device, std::string& bytes) {
    auto* again = dynamic_cast<IDeviceAgain*>(device);
    return again && again->KeptFirstSector(bytes);
}
