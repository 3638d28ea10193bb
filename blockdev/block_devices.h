#pragma once
// Everything that finds the block device of a volume attached to the proxy VM.
#include "blockdev/attached_device.h"
#include "blockdev/attachment_status.h"
#include "blockdev/block_device_list.h"
#include "blockdev/device_serial.h"
