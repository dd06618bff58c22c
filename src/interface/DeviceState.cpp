/*
 * Holds the drive settings that one exported call leaves for the next.
 */
#include "interface/DeviceState.h"

DeviceState theDeviceState;
