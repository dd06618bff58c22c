/*
 * Defines the one shared instance; skipSectors starts at 100, pointers null.
 */
#include "runtime/DeviceState.h"

DeviceState theDeviceState;
