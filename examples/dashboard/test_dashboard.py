"""The Dashboard node's tests on the bench: the program under test on a bus of its own, the
engine, the brakes and the body played from the sample network, and every verdict taken from
the bus's stamps.

    pytest examples/dashboard                     # with python3-talvero-can installed
"""

import pytest


@pytest.fixture
def bench(talvero_bench, network, dashboard):
    return talvero_bench(network, under_test=["Dashboard"], program=[dashboard])


def test_its_messages_keep_their_cycle_times(bench):
    bench.wait(2.0)
    assert bench.timing().breaches == []


def test_the_odometer_counts_the_distance_the_front_wheels_go(bench):
    bench.set("WheelSpeeds.WheelSpeedFL", 90)
    moving = bench.set("WheelSpeeds.WheelSpeedFR", 90)
    # 90 km/h is 25 m/s: 0.1 km in 4 s, shown by the next DashInfo (every 100 ms).
    tenth = bench.expect("DashInfo.Odometer", 0.1, within=4.5)
    assert 3.9 <= tenth.time - moving <= 4.2
    assert all(km == 0 for t, km in bench.history("DashInfo.Odometer") if t < moving + 3.9)


def test_a_door_open_while_the_car_moves_chimes_until_it_closes(bench):
    bench.set("WheelSpeeds.WheelSpeedFL", 30)
    bench.set("WheelSpeeds.WheelSpeedFR", 30)
    bench.set("BodyMux.DoorFL", 1)
    bench.expect("DashRequests.ChimeRequest", 1, within=0.1)
    bench.set("BodyMux.DoorFL", 0)
    bench.expect("DashRequests.ChimeRequest", 0, within=0.1)


def test_a_door_open_while_standing_does_not_chime(bench):
    opened = bench.set("BodyMux.DoorRR", 1)
    bench.wait(0.5)
    after = [chime for t, chime in bench.history("DashRequests.ChimeRequest") if t >= opened]
    assert len(after) >= 9 and set(after) == {0}


def test_the_display_follows_the_body_dimmer(bench):
    bench.set("BodyMux.BodyPage", 1)
    bench.set("BodyMux.Dimmer", 40)
    bench.expect("DashRequests.DisplayBrightness", 40, within=0.1)


def test_the_odometer_stands_still_while_the_wheel_speeds_are_silent(bench):
    bench.set("WheelSpeeds.WheelSpeedFL", 180)
    bench.set("WheelSpeeds.WheelSpeedFR", 180)
    bench.stop("WheelSpeeds")
    bench.wait(3.0)
    # 180 km/h for 3 s would be 0.15 km: none of it counted while nothing was heard.
    bench.expect("DashInfo.Odometer", 0.0, within=3.1)
    assert bench.value("DashInfo.Odometer") == 0.0
