"""swiginit never makes a chain of pointer objects that leads back to
itself: such a chain crashed the process in the representation of the
pointer object (a recursion without end) and made every conversion of the
object as an argument loop for ever with the interpreter lock held.

Each case runs in an interpreter of its own, so that a fault shows as a
crash or a time-out of that interpreter, not of the test session; the case
then reads the chain, converts the object as an argument and asks for its
representation, all of which must work after the refusal."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR

TIMEOUT = 30 * (4 if os.environ.get("NIMBO_SANITIZED") else 1)
E_NO_INIT = -2147483644
NEXT_LOOP = "Attempt to append a SwigPyObject that leads back to itself"
THIS_LOOP = "Attempt to set a this that leads back to the instance"

PRELUDE = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import _PyNimboWrapper as m

    class P:
        pass

    def refused(instance, obj, message):
        try:
            m.PyNimboWrapper_swiginit(instance, obj)
        except TypeError as error:
            assert str(error) == message, str(error)
        else:
            raise AssertionError("swiginit accepted a loop")

    def chain(first):
        out = [first]
        while out[-1].next() is not None:
            assert len(out) < 10, "the chain does not end"
            out.append(out[-1].next())
        return out

    def pointer_of(instance):
        found = instance.this
        while type(found).__name__ != "SwigPyObject":
            found = found.this
        return found

    def usable(instance, length):
        assert len(chain(pointer_of(instance))) == length
        assert repr(pointer_of(instance)).count("<Swig Object of type 'PyNimboWrapper *' at ") == length
        assert m.PyNimboWrapper_UnInit(instance) == %d
""" % E_NO_INIT)

CASES = {
    # The instance's own pointer object appended to itself.
    "own_pointer_object_again": """
        p = P()
        m.PyNimboWrapper_swiginit(p, m.new_PyNimboWrapper())
        refused(p, p.this, NEXT)
        usable(p, 1)
    """,
    # A pointer object that is the instance's own, further down the chain.
    "the_first_behind_the_second": """
        a, b = m.new_PyNimboWrapper(), m.new_PyNimboWrapper()
        p, q = P(), P()
        m.PyNimboWrapper_swiginit(p, a)
        m.PyNimboWrapper_swiginit(q, b)
        m.PyNimboWrapper_swiginit(p, b)   # a -> b
        refused(q, a, NEXT)               # b -> a -> b ...
        usable(p, 2)
        usable(q, 1)
    """,
    # The pointer object given directly as the instance.
    "pointer_object_as_its_own_instance": """
        a = m.new_PyNimboWrapper()
        refused(a, a, NEXT)
        assert a.next() is None
        assert m.PyNimboWrapper_UnInit(a) == %d
    """ % E_NO_INIT,
    # A chain that already has a loop of its own (made with the pointer
    # object's own append) is not hung behind another one.
    "a_chain_without_an_end": """
        a, c = m.new_PyNimboWrapper(), m.new_PyNimboWrapper()
        a.append(a)
        p = P()
        m.PyNimboWrapper_swiginit(p, c)
        refused(p, a, NEXT)
        usable(p, 1)
    """,
    # The instance as its own "this".
    "instance_as_its_own_this": """
        p = P()
        refused(p, p, THIS)
        assert not hasattr(p, "this")
        m.PyNimboWrapper_swiginit(p, m.new_PyNimboWrapper())
        usable(p, 1)
    """,
    # Two instances, each the other's "this".
    "two_instances_round": """
        p, q = P(), P()
        m.PyNimboWrapper_swiginit(q, p)   # q.this is p, which has none yet
        refused(p, q, THIS)
        assert not hasattr(p, "this") and q.this is p
        m.PyNimboWrapper_swiginit(p, m.new_PyNimboWrapper())
        usable(p, 1)
        usable(q, 1)
    """,
}


def run_case(body):
    script = PRELUDE + "NEXT, THIS = %r, %r\n" % (NEXT_LOOP, THIS_LOOP) + textwrap.dedent(body) + "print('done')\n"
    return subprocess.run([sys.executable, "-c", script, str(MODULE_DIR.resolve())], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=TIMEOUT)


@pytest.mark.parametrize("name", sorted(CASES))
def test_swiginit_refuses_a_loop_and_changes_nothing(name):
    try:
        done = run_case(CASES[name])
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter hung (a chain without an end walked for ever)")
    assert done.returncode == 0, "exit status %s\n%s" % (done.returncode, done.stderr)
    assert "done" in done.stdout.splitlines(), done.stdout


def test_chains_that_end_are_still_made():
    done = run_case("""
        p, q = P(), P()
        a, b, c = (m.new_PyNimboWrapper() for _ in range(3))
        m.PyNimboWrapper_swiginit(p, a)
        m.PyNimboWrapper_swiginit(p, b)   # a -> b
        m.PyNimboWrapper_swiginit(p, c)   # a -> c, b let go
        usable(p, 2)
        m.PyNimboWrapper_swiginit(q, p)   # q leads to p's chain
        usable(q, 2)
        r = P()
        m.PyNimboWrapper_swiginit(r, q)   # r -> q -> p -> a -> c
        usable(r, 2)
    """)
    assert done.returncode == 0, done.stderr
    assert "done" in done.stdout.splitlines(), done.stdout
