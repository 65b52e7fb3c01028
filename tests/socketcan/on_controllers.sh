#!/bin/bash
# Runs a SocketCAN test program with an emulated SJA1000 controller of the VM in the place of
# vcan0: the controller can0 takes the name vcan0 (the vcan interface steps aside as vcanA), at
# 500 kbit/s and up, so that the tests of channel 1 run against the kernel's real CAN driver;
# vcan1 stays, a bus of its own, as the tests expect. Tests that need what the emulation lacks
# skip themselves (TALVERO_TEST_ON_CONTROLLERS).
#   run.sh --controllers 2 -- on_controllers.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
ip link set vcan0 down
ip link set vcan0 name vcanA
ip link set can0 down
ip link set can0 name vcan0
ip link set vcan0 type can bitrate 500000
ip link set vcan0 up
export TALVERO_TEST_ON_CONTROLLERS=1
exec "$@"
