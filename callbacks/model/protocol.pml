/*
 * The waiting and take-down protocol of one wrapper object, as a Promela
 * model for spin. check.sh runs it exhaustively.
 *
 * What is modelled (one wrapper, one session, action code 1 only), in two
 * scenarios: an object set up when the run begins (the default), and one
 * that a Python thread sets up while others use and destroy it
 * (SCENARIO_INIT):
 *  - W1, W2: two Python callers of SignIn (copy the session, Begin, start,
 *    wait, End, drop the copy); W2 calls a reader first (copies the
 *    session with the interpreter lock, calls the kernel with it released,
 *    drops the copy). W1 is the main thread: its waits wake to run the
 *    signal handlers (with the interpreter lock) and a handler may raise,
 *    which ends the wait. A call whose wait for the outcome of its accepted
 *    request a handler ends leaves the cycle taken and marked abandoned:
 *    that outcome, when it comes, is dropped and frees the cycle; Close
 *    ends every wait on it; an outcome that had already come ends the
 *    cycle as usual.
 *  - UN: a Python caller of UnInit (set-up lock, take-down), or none: the
 *    run may also go on without a take-down, and then every waiting call
 *    must end all the same.
 *  - SCENARIO_INIT: IN, a Python caller of Init (set-up lock, Initialize,
 *    from which on the kernel may call back, then the session published);
 *    W2 as above; DS, a Python thread destroying the object.
 *  - LIB: the library's delivery thread(s), NL of them (default 1). For
 *    every accepted request exactly one outcome, delivered at any time
 *    after the request was made (also before the starting call has
 *    returned); outcomes nobody asked for; single-sign-on events, each of
 *    which runs the registered callable under m_csLock with the
 *    interpreter lock. The callable does nothing, calls a reader, calls
 *    UnInit, destroys the object (drops its last reference), calls SignIn
 *    (which must return at once) or replaces itself, and the old
 *    callable's __del__ then does nothing, calls a reader or calls UnInit.
 *    The kernel's Uninitialize stops deliveries and waits for the callbacks
 *    of the other delivery threads; a callback on the calling thread itself
 *    is not waited for.
 *  - TD: a take-down on a library thread inside a callback takes the
 *    session out and closes the listener there, and hands Uninitialize and
 *    the session's share to a thread of the module's own, counted as under
 *    way (wrapper session lock) before it starts: that thread
 *    uninitialises, counts itself out and drops the share; UnInit returns
 *    at once. Init on a Python thread, holding the set-up lock, waits until
 *    no such Uninitialize is under way. With one delivery thread the
 *    thread may also fail to start, and the take-down then finishes inline
 *    as before.
 *  - Destruction marks a take-down pending and then takes the set-up lock
 *    (a library thread only tries it); every holder carries out a pending
 *    take-down before it lets the lock go, and looks again after the
 *    unlock.
 *  - OB: an observer that looks at the end, once nothing can move any
 *    more.
 *  - RL: the module's own releaser thread, started when the last share of
 *    the session goes while a callback is in progress (or on a library
 *    thread); it waits until the listener is idle, then releases kernel,
 *    callback and library.
 *
 * Locks: the interpreter lock `gil` and the listener's recursive m_csLock
 * (`cs_owner`, `cs_depth`) are explicit, and so is the set-up lock
 * (`setup_busy`). The leaf locks (listener state, wrapper session) are
 * atomic sequences: they guard a few statements and are never held while
 * calling out or taking another lock, so an atomic step is exactly what a
 * holder does with them. A cycle's condition variable is its predicate: a
 * waiter looks under the state lock, and every change that can make it
 * true is told after the lock is let go, so a wait blocks exactly until
 * its predicate holds (wait_cycle).
 *
 * Properties (the safety run checks the assertions and that no process
 * ends anywhere but at its end, i.e. no deadlock; the liveness run checks
 * the LTL property `waiters_end` under weak fairness):
 *  - no deadlock: every process reaches its end;
 *  - once UnInit (in SCENARIO_INIT: the destruction) has returned, every
 *    waiting call comes to its end;
 *  - a SignIn that returns an outcome returns the one of its own request
 *    (each request's outcome carries the request's id);
 *  - the library is not unloaded while a thread is inside one of its
 *    callbacks; no one uses the kernel after it was released;
 *  - once nothing can move any more, a destroyed object has been taken
 *    down (Observer).
 *
 * The environment is restricted in one way on purpose: an outcome that
 * nobody asked for (before any request, or a second one for a request)
 * reaches the listener only while no request of its action is out (the
 * cycle is not armed; an abandoned cycle stays armed). Outcomes carry no
 * request id, so one arriving while a request is out cannot be told from
 * that request's own answer by any design.
 *
 * Deliberate faults, each switched on with -D<name>; check.sh --faults
 * runs every one and requires spin to report an error for it:
 *  - FAULT_WAITER_CS: a waiting call holds m_csLock while it waits (as the
 *    first design did); spin finds a deadlock: the delivery thread can
 *    never enter to hand over the outcome.
 *  - FAULT_NO_CLOSED: take-down wakes the waiters but marks nothing
 *    closed; spin finds a waiter left waiting for ever after UnInit
 *    (invalid end state), since its request's outcome is discarded by
 *    Uninitialize.
 *  - FAULT_KEEP_STRAY: an outcome that nobody asked for is stored, and
 *    Begin does not clear it; spin finds a SignIn returning the stray
 *    outcome instead of its own (assertion).
 *  - FAULT_CALLBACK_WAITS: a waiting method called by the callable does not
 *    return at once but waits like any caller; spin finds the deadlock.
 *  - FAULT_UNLOAD_NOW: the last share releases kernel and library at
 *    once, even on a library thread inside a callback; spin finds the
 *    unload under a running callback (assertion), through a take-down
 *    inside a callback whose thread could not be started. (A handed-off
 *    take-down drops its share only after the last callback.)
 *  - FAULT_NO_SHARE: a reader checks that the object is set up but takes
 *    no share of the session for its kernel call; spin finds the kernel
 *    used after the take-down released it (assertion).
 *  - FAULT_PENDING_LOST (with SCENARIO_INIT): the holder of the set-up
 *    lock does not look for a pending take-down again after the unlock;
 *    spin finds a destruction by the callable during Init whose take-down
 *    nobody carries out, the kernel left running (assertion).
 *  - FAULT_END_FREES_TURN: an interrupted wait (a signal handler raised)
 *    ends the cycle at once, so the next call of the action can start
 *    while the abandoned request's outcome is still due; spin finds the
 *    next call returning the abandoned request's outcome (assertion).
 *  - FAULT_INLINE_UNINIT (with NL=2): a take-down inside a callback always
 *    calls Uninitialize on the library thread itself; Uninitialize waits
 *    for the callback of the other delivery thread, which waits for
 *    m_csLock, held by the first for the whole callback: spin finds the
 *    deadlock. (This is also what the code falls back to when it cannot
 *    start its thread; the model lets that happen with one delivery
 *    thread only.)
 *
 * The budgets N_SSO, N_STRAY, N_WAKES and N_RAISE can be set with -D too;
 * check.sh runs two delivery threads with smaller ones.
 *
 * Left out: a second Init (and a session displaced by it), the actions 2
 * and 4 (they run the same cycle as 1; the profile captured for 4 outside
 * the state lock is not here), the callable replaced from a Python
 * thread, the exit function and fork.
 * The main thread's wait wakes at most N_WAKES times, so endless waking is
 * not explored. A thread counts as out of the library once its
 * NimboCallback has returned; the few instructions of the library's own
 * that it still runs after that are beyond what the module can count.
 */

#ifndef NL
#define NL 1
#endif

/* The object is set up when the run begins, or (SCENARIO_INIT) a Python
   thread sets it up while others use and destroy it. */
#ifdef SCENARIO_INIT
#define SET_UP false
#define N_WAITERS 1
#else
#define SET_UP true
#define N_WAITERS 2
#endif

/* Results, as small numbers. Outcome ids: 1 and 2 are the requests of W1
   and W2; STRAY is an outcome nobody asked for; EMPTY is the empty slot
   (0x80000001). */
#define EMPTY     0
#define STRAY     3
#define R_NO_INIT 4
#define R_UNKNOWN 5
#define R_REFUSED 6
#define R_RAISED  7

/* Budgets that keep the state space finite. */
#ifndef N_SSO
#define N_SSO 1   /* single-sign-on events delivered */
#endif
#ifndef N_STRAY
#define N_STRAY 1   /* outcomes nobody asked for */
#endif
#ifndef N_WAKES
#define N_WAKES 1   /* 50 ms wakes of the main thread's waits */
#endif
#ifndef N_RAISE
#define N_RAISE 1   /* signal handlers that raise */
#endif

/* ---------------------------------------------------------------- state */

byte gil = 0;              /* interpreter lock: 0 free, else holder's pid+1 */
byte cs_owner = 0;         /* m_csLock (recursive): holder's pid+1 */
byte cs_depth = 0;
bool setup_busy = false;   /* the wrapper's set-up lock */
bool pending = false;      /* a take-down left pending by a destruction */
bool destroyed = false;    /* the object has been destroyed */
byte uninitializing = 0;   /* handed-off Uninitialize calls under way */

/* Session: the wrapper's pointer (session lock) and the share count. */
bool sess_in_wrapper = SET_UP;
byte srefs = SET_UP;       /* the wrapper's own share */
bool released = false;     /* callback, kernel and library released */

/* The library. */
bool kinit = SET_UP;       /* Initialize done, Uninitialize not yet */
bool stopped = false;      /* Uninitialize called */
byte in_flight = 0;        /* its count of callbacks under way */
byte in_cb = 0;            /* ghost: threads inside NimboCallback */
bool pend[3];              /* pend[i]: request i accepted, outcome due */
byte sso_left = N_SSO;
byte stray_left = N_STRAY;

/* The listener, action 1 (listener state lock). */
bool busy = false;         /* a call owns the cycle */
bool armed = false;        /* its request is out: an outcome counts */
bool done = false;         /* the outcome has come */
bool abandoned = false;    /* its call gave up: the outcome is dropped */
bool closed = false;
byte result = EMPTY;
byte cdeliv = 0;           /* callbacks in progress */

/* The registered callable: 1 the first, 2 its replacement. Read and
   changed only with the interpreter lock held. */
byte callable = 1;

/* For the properties. */
bool uninit_returned = false;
byte waiters_active = N_WAITERS;
byte wakes_left = N_WAKES;
byte raise_left = N_RAISE;

/* ------------------------------------------------------------ helpers */

#define GIL_TAKE   atomic { gil == 0 -> gil = _pid + 1 }
#define GIL_DROP   assert(gil == _pid + 1); gil = 0
/* A copy of the session pointer under the session lock. */
#define COPY_SHARE if :: sess_in_wrapper -> srefs++; have = true :: else -> have = false fi
/* The cycle ended (state lock): free for the next call, whose wait for
   its turn is told after the lock. */
#define END_CYCLE  busy = false; armed = false; done = false; abandoned = false; result = EMPTY

/* m_csLock: a recursive critical section. */
inline cs_enter() {
    atomic { (cs_owner == 0 || cs_owner == _pid + 1) -> cs_owner = _pid + 1; cs_depth++ }
}
#define CS_LEAVE   assert(cs_owner == _pid + 1); cs_depth--; \
                   if :: cs_depth == 0 -> cs_owner = 0 :: else -> skip fi

/* Callback, kernel and library released: ~NimboSession. */
inline unload() {
    d_step { assert(in_cb == 0); assert(!released); released = true }
}

/* ReleaseSession: drops one share; the last one releases, on this thread
   when that is safe here, else on a thread of the module's own that first
   waits until the listener is idle. `onL`: this is a library thread
   inside a callback. */
inline drop_share(onL) {
    atomic {
        srefs--;
        if
#ifdef FAULT_UNLOAD_NOW
        :: srefs == 0 -> last = true
#else
        :: srefs == 0 && (onL || cdeliv > 0) -> run Releaser()
        :: srefs == 0 && !(onL || cdeliv > 0) -> last = true
#endif
        :: else -> skip
        fi
    };
    if
    :: last -> unload(); last = false
    :: else -> skip
    fi
}

/* The kernel's Uninitialize: no callback after it returns; outcomes still
   due are never delivered. It waits for the callbacks under way on other
   threads, not for one on the calling thread. */
inline uninitialize(onL) {
    d_step {
        assert(!released);
        kinit = false; stopped = true;
        pend[0] = false; pend[1] = false; pend[2] = false
    };
    (in_flight <= onL)
}

/* Take-down, with the set-up lock held: the session out of the wrapper,
   Close, Uninitialize, the wrapper's share dropped. On a library thread
   inside a callback, Uninitialize (and the share) go to a thread of the
   module's own (TakeDown). With one delivery thread the model also lets
   that thread fail to start: the take-down then goes on here, as the code
   does; with two, that inline Uninitialize is the deadlock of
   FAULT_INLINE_UNINIT. */
inline take_down(onL) {
    d_step {
        had = sess_in_wrapper;
        sess_in_wrapper = false;
        if
        :: had ->
#ifndef FAULT_NO_CLOSED
            closed = true              /* Close: every waiter is told */
#else
            skip                       /* told, but nothing marked */
#endif
        :: else -> skip
        fi
    };
    if
#ifndef FAULT_INLINE_UNINIT
    :: had && onL ->
        atomic { uninitializing++; run TakeDown() }  /* the share goes with it */
#endif
#if defined(FAULT_INLINE_UNINIT) || NL == 1
    :: had ->
#else
    :: had && !onL ->
#endif
        uninitialize(onL);
        drop_share(onL)
    :: else -> skip
    fi
}

/* Lets the set-up lock go (`got`: it is held). Before that the holder
   carries out a take-down that a destruction left pending; a mark set
   just after that look is seen by the try after the unlock, or by the
   next holder. */
inline setup_release(onL) {
    do
    :: d_step { pending -> pending = false };
        take_down(onL)
    :: else ->
        setup_busy = false;
#ifdef FAULT_PENDING_LOST
        break
#else
        if
        :: !pending -> break
        :: else ->
            d_step {
                if
                :: !setup_busy -> setup_busy = true
                :: else -> got = false
                fi
            };
            if
            :: !got -> break
            :: else -> skip
            fi
        fi
#endif
    od
}

/* UnInit. A library thread (the callable) tries the set-up lock once and
   returns E_UNKNOWN at once when it is busy. */
inline uninit_call(onL) {
    if
    :: onL ->
        d_step {
            GIL_DROP;
            if
            :: !setup_busy -> setup_busy = true; got = true
            :: else -> got = false
            fi
        }
    :: else ->
        d_step { GIL_DROP };
        atomic { !setup_busy -> setup_busy = true; got = true }
    fi;
    if
    :: got -> take_down(onL); setup_release(onL)
    :: else -> skip
    fi;
    GIL_TAKE
}

/* Destruction: only the first goes on. It marks the take-down pending,
   then takes the set-up lock (a library thread only tries it), and the
   holder carries the take-down out before it lets the lock go. */
inline destroy_call(onL) {
    d_step {
        GIL_DROP;
        if
        :: !destroyed -> destroyed = true; pending = true; got = true
        :: else -> got = false
        fi
    };
    if
    :: got && onL ->
        d_step {
            if
            :: !setup_busy -> setup_busy = true
            :: else -> got = false
            fi
        }
    :: got && !onL ->
        atomic { !setup_busy -> setup_busy = true }
    :: else -> skip
    fi;
    if
    :: got -> setup_release(onL)
    :: else -> skip
    fi;
    GIL_TAKE
}

/* Init on a Python thread: a fresh set-up; the kernel may call back from
   Initialize on, before the session is published. A destroyed object, or
   one already set up, is left as it is. */
inline init_call() {
    d_step { GIL_DROP };
    atomic { !setup_busy -> setup_busy = true; got = true };
    (uninitializing == 0);                     /* _AwaitUninitialized */
    if
    :: !destroyed && !sess_in_wrapper && !stopped ->
        kinit = true;                          /* Initialize */
        d_step { sess_in_wrapper = true; srefs = 1 }    /* published */
    :: else -> skip
    fi;
    setup_release(false);
    GIL_TAKE
}

/* A reader: copies the session with the interpreter lock held, calls the
   kernel and drops the copy with the lock released. */
inline reader_call(onL) {
    d_step {
#ifdef FAULT_NO_SHARE
        have = sess_in_wrapper;                /* looks, takes no share */
#else
        COPY_SHARE;
#endif
        if
        :: have -> GIL_DROP
        :: else -> skip
        fi
    };
    if
    :: have ->
        assert(!released);                     /* the kernel call */
#ifndef FAULT_NO_SHARE
        drop_share(onL);
#endif
        GIL_TAKE
    :: else -> skip                            /* NO_INIT */
    fi
}

/* A wait on the cycle's condition until `ready` (read under the state
   lock) may hold. Every change that can make it hold is told after the
   lock is let go, and the waiter looks under the lock before it waits, so
   no telling is lost: the wait blocks until `ready` holds, and then looks
   again. The main thread's wait also wakes (at most N_WAKES times here)
   to run the signal handlers with the interpreter lock and without the
   state lock; a handler may raise (at most N_RAISE times). */
inline wait_cycle(ready, main) {
    if
    :: ready -> skip
    :: d_step { main && wakes_left > 0 -> wakes_left-- };
        GIL_TAKE;
        d_step {
            if
            :: raise_left > 0 -> raise_left--; raised = true
            :: skip
            fi;
            GIL_DROP
        }
    fi
}

/* SignIn: `id` is the id of this call's request; `main`: the caller is the
   main thread; `onL`: the callable calls it on a library thread. The
   interpreter lock is held on entry and on return. */
inline signin_call(id, main, onL) {
    d_step {
        GIL_DROP;                              /* GilReleaseScope */
        rc = EMPTY;
        raised = false;
        began = false;
        COPY_SHARE;
        if
        :: !have -> rc = R_NO_INIT
#ifndef FAULT_CALLBACK_WAITS
        :: have && onL -> rc = R_UNKNOWN       /* IsDeliveringOnThisThread: no request */
#endif
        :: else -> skip
        fi
    };
    /* BeginAction: wait for the turn. */
    do
    :: rc != EMPTY || began -> break
    :: d_step {
            rc == EMPTY && !began;
            if
            :: closed -> rc = R_NO_INIT
            :: !closed && !busy ->
                busy = true; armed = true;
#ifndef FAULT_KEEP_STRAY
                done = false;
#endif
                began = true
            :: else -> skip
            fi
        };
        if
        :: rc == EMPTY && !began ->
            wait_cycle(closed || !busy, main);
            if
            :: raised -> rc = R_RAISED
            :: else -> skip
            fi
        :: else -> skip
        fi
    od;
    if
    :: began ->
        /* The request. An accepted request's outcome may come before this
           call has got to its wait. */
        atomic {
            assert(!released);
            if
            :: kinit -> pend[id] = true
            :: kinit -> rc = R_REFUSED          /* refused by the service */
            :: !kinit -> rc = R_REFUSED         /* taken down meanwhile */
            fi
        };
#ifdef FAULT_WAITER_CS
        cs_enter();
#endif
        /* WaitForAction. */
        do
        :: rc != EMPTY -> break
        :: d_step {
                rc == EMPTY;
                if
                :: closed -> rc = R_NO_INIT
                :: !closed && done -> rc = result
                :: else -> skip
                fi
            };
            if
            :: rc == EMPTY ->
                wait_cycle(closed || done, main);
                if
                :: raised -> rc = R_RAISED
                :: else -> skip
                fi
            :: else -> skip
            fi
        od;
#ifdef FAULT_WAITER_CS
        atomic { CS_LEAVE };
#endif
        /* ResetAction, or AbandonAction when a signal handler ended the
           wait (only the wait for the outcome of an accepted request gets
           here with R_RAISED). */
        atomic {
#ifndef FAULT_END_FREES_TURN
            if
            :: rc == R_RAISED && !done && !closed ->
                /* The request's outcome is still due: the cycle stays
                   taken and armed until it has come (and is dropped), so
                   it cannot answer the next request; Close ends every
                   wait on it. */
                abandoned = true
            :: else -> END_CYCLE
            fi
#else
            END_CYCLE
#endif
        }
    :: else -> skip
    fi;
    /* An outcome, if any, is the call's own. */
    assert(rc == id || rc >= R_NO_INIT);
    if
    :: have -> drop_share(onL)
    :: else -> skip
    fi;
    GIL_TAKE
}

/* --------------------------------------------------------- processes */

/* The module's own thread that a take-down inside a callback hands the
   kernel's Uninitialize to, with the session's share: it takes no lock but
   the leaf ones, uninitialises, counts itself out (which lets a waiting
   Init go on) and drops the share last. */
proctype TakeDown() {
    bool have, last;
    uninitialize(false);
    d_step { uninitializing-- };
    drop_share(false)
}

/* Once nothing can move any more, a destroyed object has been taken down:
   no kernel left running for an object that is gone. */
proctype Observer() {
    timeout;
    assert(!destroyed || (!sess_in_wrapper && !kinit))
}

proctype Releaser() {
    (cdeliv == 0);                             /* WaitUntilIdle */
    unload()
}

/* W1 (main thread) and W2: one SignIn each; W2 calls a reader first. */
proctype Waiter(byte id; bool main) {
    bool have, last, began, raised;
    byte rc;
    GIL_TAKE;                                  /* enters the module */
    if
    :: !main -> reader_call(false)
    :: else -> skip
    fi;
    signin_call(id, main, false);
    d_step { waiters_active--; GIL_DROP }
}

/* UnInit on a Python thread, or no take-down at all while the others run:
   then every waiting call must still end (each accepted request gets its
   outcome). */
proctype UnInit() {
    bool have, last, got, had;
    GIL_TAKE;
    if
    :: uninit_call(false)
    :: skip
    fi;
    d_step { uninit_returned = true; GIL_DROP }
}

proctype InitCaller() {
    bool have, last, got, had;
    GIL_TAKE;
    init_call();
    GIL_DROP
}

/* Drops the object on a Python thread. */
proctype Destroyer() {
    bool have, last, got, had;
    GIL_TAKE;
    destroy_call(false);
    d_step { uninit_returned = true; GIL_DROP }
}

/* What the callable does when it is called (and what the old callable's
   __del__ does when it is replaced). */
inline run_callable() {
    if
    :: skip
    :: reader_call(true)
    :: uninit_call(true)
    :: destroy_call(true)                      /* drops the last reference */
    :: signin_call(0, false, true)
    :: d_step { callable = 2 };                /* SetSSOEnable(1, another) */
        /* The old reference goes with no lock of the module held; its
           __del__ runs now. */
        if
        :: skip
        :: reader_call(true)
        :: uninit_call(true)
        fi
    fi
}

/* NimboCallback for an outcome of action 1 (id 1, 2 or STRAY) or for a
   single-sign-on event (id 0), on a library thread. The library has
   counted it as under way, and the DeliveryScope has counted it on the
   listener. */
inline nimbo_callback(id) {
    cs_enter();
    if
    :: id != 0 ->
        d_step {
            if
            :: id == STRAY && armed -> skip    /* see the restriction above */
            :: else ->
                if
                :: abandoned -> END_CYCLE      /* its call gave up: dropped, the cycle freed */
                :: !abandoned && armed && !closed -> result = id; done = true
                :: else ->
#ifdef FAULT_KEEP_STRAY
                    result = id; done = true
#else
                    skip                       /* nobody asked for it: dropped */
#endif
                fi
            fi;
            CS_LEAVE; cdeliv--; in_cb--; in_flight--
        }
    :: else ->
        GIL_TAKE;                              /* PyGILState_Ensure */
        run_callable();
        d_step { GIL_DROP; CS_LEAVE; cdeliv--; in_cb--; in_flight-- }
    fi
}

/* A delivery thread of the library: callbacks while the kernel is
   initialised; it may wait for ever for more work. */
proctype Library() {
    byte id, rc;
    bool have, last, got, had, began, raised;
end_idle:
    do
    :: d_step { kinit && pend[1] -> pend[1] = false; id = 1; in_flight++; in_cb++; cdeliv++ };
        goto deliver
    :: d_step { kinit && pend[2] -> pend[2] = false; id = 2; in_flight++; in_cb++; cdeliv++ };
        goto deliver
    :: d_step { kinit && stray_left > 0 -> stray_left--; id = STRAY; in_flight++; in_cb++; cdeliv++ };
        goto deliver
    :: d_step { kinit && sso_left > 0 -> sso_left--; id = 0; in_flight++; in_cb++; cdeliv++ };
        goto deliver
    :: stopped -> break
    od;
    goto out;
deliver:
    nimbo_callback(id);
    goto end_idle;
out:
    skip
}

init {
    byte i = 0;
    atomic {
        do
        :: i < NL -> run Library(); i++
        :: else -> break
        od;
#ifdef SCENARIO_INIT
        run InitCaller();
        run Waiter(2, false);
        run Destroyer();
#else
        run Waiter(1, true);
        run Waiter(2, false);
        run UnInit();
#endif
        run Observer()
    }
}

/* Once UnInit has returned (or the run goes on without one), every waiting
   call comes to its end. */
ltl waiters_end { [] (uninit_returned -> <> (waiters_active == 0)) }
