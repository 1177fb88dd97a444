"""The life of a PyNimboWrapper against the stand-in service library: Init
loading the library and setting up its kernel, the states that failed
loads leave, a second Init, UnInit and destruction."""
import gc
import os
import sys
import threading

import pytest

import standin as sd
from fixtures_standin import *  # noqa: F401,F403

S_OK = 0
E_UNKNOWN = -2147483647
E_NO_ACCTOKEN = -2147483646
E_NO_INIT = -2147483644
E_DLL_LOAD_FAIL = -2130706431

NOT_LOADED = "PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded."
NO_KERNEL = "PyNimboWrapper::_CheckInitStatus The Nimbo kernel still not be created."
CANNOT_CREATE = "PyNimboWrapper::Init Cannot create Nimbo."


def quay_folder():
    """Common/Quay beside the running interpreter's executable."""
    return os.path.join(os.path.dirname(os.path.realpath(sys.executable)), "Common", "Quay")


def test_init_makes_the_kernel_of_the_library_that_ctypes_sees(standin, make_wrapper):
    before = standin.last_kernel_id()
    make_wrapper(sid="sid-shared")
    kernel = standin.last_kernel_id()
    assert kernel == before + 1
    assert standin.find_kernel("sid-shared") == kernel
    assert standin.kernel_state(kernel) == sd.KERNEL_INITIALIZED
    # The kernel holds the module's reference only.
    assert standin.kernel_refs(kernel) == 1
    create, quay, init = standin.calls()
    assert (create.op, create.result, create.kernel_id) == (sd.OP_CREATE, 0, kernel)
    assert (quay.op, quay.item, quay.size_null) == (sd.OP_CONFIGURE, sd.ITEM_QUAY_FOLDER, True)
    assert quay.wide == quay_folder()
    assert init.op == sd.OP_INITIALIZE and init.data == b"sid-shared" and init.pointer != 0


def test_init_logs_each_step(log_on, make_wrapper):
    make_wrapper()
    assert log_on.lines() == [
        "PyNimboWrapper::PyNimboWrapper start.",
        "PyNimboWrapper::Init start.",
        "PyNimboWrapper::Init Set Quay folder to %s ret = 0x00000000" % quay_folder(),
        "PyNimboWrapper::Init NimboDLL initial finished.",
        "PyNimboWrapper::InitThe Nimbo Listener creating finished",
        "PyNimboWrapper::Init finished.",
    ]


@pytest.mark.parametrize("code,result", [
    (0, S_OK),
    (0x86210002, E_NO_ACCTOKEN),
    (0x86210004, E_NO_INIT),
    (0x86210005, E_UNKNOWN),
])
def test_init_returns_the_kernels_initialisation_translated(standin, make_wrapper, code, result):
    standin.set_return_code(sd.OP_INITIALIZE, code)
    w = make_wrapper(init=False)
    assert w.Init(str(STANDIN_DIR), SID) == result
    # A refused initialisation still leaves an object that passes its check.
    assert w.UnInit() == S_OK


def test_a_refused_quay_folder_does_not_change_the_result(standin, log_on, make_wrapper):
    standin.set_configure_return_code(sd.ITEM_QUAY_FOLDER, 0x86210001)
    w = make_wrapper(init=False)
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    assert "PyNimboWrapper::Init Set Quay folder to %s ret = 0x86210001" % quay_folder() in log_on.lines()
    assert standin.kernel_state(standin.last_kernel_id()) == sd.KERNEL_INITIALIZED


def test_folder_with_a_trailing_separator_loads_the_same_library(standin, make_wrapper):
    before = standin.last_kernel_id()
    make_wrapper(folder=str(STANDIN_DIR) + os.sep)
    assert standin.last_kernel_id() == before + 1
    assert standin.kernel_state(before + 1) == sd.KERNEL_INITIALIZED


def test_folder_without_the_library(tmp_path, standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    assert w.Init(str(tmp_path), SID) == E_DLL_LOAD_FAIL
    assert "PyNimboWrapper::Init Failed to load dll - %s" % (tmp_path / "NimboLib.dll") in log_on.lines()
    # State "load failed": every method fails its check as before Init.
    log_on.mark()
    assert w.UnInit() == E_NO_INIT
    assert w.SignIn() == E_NO_INIT
    assert log_on.lines() == ["PyNimboWrapper::UnInit started.", NOT_LOADED,
                              "PyNimboWrapper::SignIn started.", NOT_LOADED]
    assert standin.calls() == []


def test_folder_too_long_for_the_path_buffer(tmp_path, log_on, make_wrapper):
    folder = str(tmp_path / ("d" * 300))
    w = make_wrapper(init=False)
    assert w.Init(folder, SID) == E_DLL_LOAD_FAIL
    (line,) = [line for line in log_on.lines() if line.startswith("PyNimboWrapper::Init Failed to load dll - ")]
    assert line.endswith("NimboLib.dll")
    assert w.UnInit() == E_NO_INIT


@pytest.mark.parametrize("name,factory_called,factory_result", [
    ("no_export", False, None),
    ("negative_factory", True, sd.E_FAIL),
    ("null_kernel", True, 0),
])
def test_library_that_makes_no_kernel(variant, log_on, make_wrapper, name, factory_called, factory_result):
    lib = sd.Standin(variant(name))
    lib.reset()
    w = make_wrapper(init=False)
    assert w.Init(str(variant(name)), SID) == E_DLL_LOAD_FAIL
    assert log_on.lines()[-1] == CANNOT_CREATE
    creates = lib.calls(sd.OP_CREATE)
    assert [c.result for c in creates] == ([factory_result] if factory_called else [])
    assert lib.live_kernels() == 0
    # State "no kernel": the check fails on the kernel, nothing reaches the library.
    log_on.mark()
    assert w.SignOut() == E_NO_INIT
    assert w.UnInit() == E_NO_INIT
    assert log_on.lines() == ["PyNimboWrapper::SignOut started.", NO_KERNEL,
                              "PyNimboWrapper::UnInit started.", NO_KERNEL]
    assert [c.op for c in lib.calls()] == [sd.OP_CREATE] * len(creates)


def test_second_init_keeps_the_kernel_and_initialises_it_again(standin, make_wrapper):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    assert w.Init(str(STANDIN_DIR), "second-sid") == S_OK
    assert standin.last_kernel_id() == kernel
    assert [c.op for c in standin.calls(sd.OP_CREATE)] == [sd.OP_CREATE]
    first, second = standin.calls(sd.OP_INITIALIZE)
    assert second.data == b"second-sid"
    # A new callback interface, handed over while the kernel still held the first.
    assert second.pointer not in (0, first.pointer)
    assert len(standin.calls(sd.OP_CONFIGURE, item=sd.ITEM_QUAY_FOLDER)) == 2
    # Outcomes reach the new listener.
    assert w.SignIn() == S_OK
    assert w.UnInit() == S_OK
    assert standin.kernel_state(kernel) == sd.KERNEL_DESTROYED


def test_second_init_from_a_folder_without_the_library_keeps_the_first(tmp_path, standin, make_wrapper):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    assert w.Init(str(tmp_path), SID) == E_DLL_LOAD_FAIL
    assert standin.kernel_state(kernel) == sd.KERNEL_INITIALIZED
    assert w.SignIn() == S_OK
    assert w.UnInit() == S_OK
    assert standin.kernel_state(kernel) == sd.KERNEL_DESTROYED


@pytest.mark.parametrize("code,result", [(0, S_OK), (0x86210004, E_NO_INIT), (0x7FFF, E_UNKNOWN)])
def test_uninit_takes_the_kernel_down(standin, make_wrapper, code, result):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    standin.reset()
    standin.set_return_code(sd.OP_UNINITIALIZE, code)
    assert w.UnInit() == result
    uninit, destroyed = standin.calls()
    assert (uninit.op, uninit.result) == (sd.OP_UNINITIALIZE, sd._signed(code))
    assert destroyed.op == sd.OP_DESTROYED
    assert standin.kernel_state(kernel) == sd.KERNEL_DESTROYED
    assert standin.live_kernels() == 0


def test_the_session_outlives_a_callback_under_way_when_uninitialize_returns_early(standin, make_wrapper):
    # The kernel's Uninitialize gives up waiting for the running callback
    # and returns: the kernel, the listener and the library stay until the
    # callback has returned.
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    entered, release = threading.Event(), threading.Event()

    def held_back(code):
        entered.set()
        release.wait(WAIT)

    w.SetSSOEnable(1, held_back)
    standin.set_uninit_patience(0.05)
    standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
    try:
        bounded(entered, "the callable to be entered")
        assert w.UnInit() == S_OK
        assert standin.stat(sd.STAT_UNINIT_TIMEOUTS) == 1
        assert sd.OP_DESTROYED not in standin.ops()
        assert standin.kernel_refs(kernel) >= 1
    finally:
        release.set()
    assert standin.wait_for_calls(sd.OP_DESTROYED) == 1
    assert standin.kernel_state(kernel) == sd.KERNEL_DESTROYED
    w.SetSSOEnable(0)


def test_uninit_twice_and_init_after_uninit(standin, log_on, make_wrapper):
    w = make_wrapper()
    first = standin.last_kernel_id()
    assert w.UnInit() == S_OK
    calls = len(standin.calls())
    log_on.mark()
    assert w.UnInit() == E_NO_INIT
    assert log_on.lines() == ["PyNimboWrapper::UnInit started.", NOT_LOADED]
    assert len(standin.calls()) == calls
    # Taken down, the object starts again from new: the factory runs again.
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    assert standin.last_kernel_id() == first + 1
    assert w.SignIn() == S_OK


def test_destroying_a_ready_object_takes_it_down(nimbo, standin, log_on):
    w = nimbo.PyNimboWrapper()
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    kernel = standin.last_kernel_id()
    standin.reset()
    log_on.mark()
    del w
    gc.collect()
    assert log_on.lines() == [
        "PyNimboWrapper::~PyNimboWrapper start.",
        "PyNimboWrapper::~PyNimboWrapper still not UnInit Nimbo. UnInit it.",
        "PyNimboWrapper::UnInit started.",
    ]
    assert standin.ops() == [sd.OP_UNINITIALIZE, sd.OP_DESTROYED]
    assert standin.kernel_state(kernel) == sd.KERNEL_DESTROYED


def test_destroying_a_taken_down_object_calls_nothing(nimbo, standin, log_on):
    w = nimbo.PyNimboWrapper()
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    assert w.UnInit() == S_OK
    standin.reset()
    log_on.mark()
    del w
    gc.collect()
    assert log_on.lines() == ["PyNimboWrapper::~PyNimboWrapper start.", NOT_LOADED]
    assert standin.calls() == []


def test_events_after_uninit_reach_nobody(standin, make_wrapper):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    got = []
    w.SetSSOEnable(1, got.append)
    assert w.UnInit() == S_OK
    assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 0
    assert got == []
