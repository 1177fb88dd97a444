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
 *    is not waited for. Its wait is bounded (2 s): it may give up while a
 *    callable of another thread runs, and the release of the session then
 *    rests on the listener's count alone.
 *  - A delivery in its steps: the stand-in counts it in flight, loads the
 *    kernel's callback and looks whether the kernel is initialised (if
 *    not, it counts itself out again), calls the adaptor, which counts it
 *    on the listener (DeliveryScope) at its entry, before anything else,
 *    and after NimboCallback the stand-in counts it out of flight. A
 *    callback that Initialize replaces or Uninitialize retires is released
 *    by whoever sees no delivery in flight (the kernel under its mutex, or
 *    the last delivery counting itself out), so no delivery that loaded it
 *    finds it released. When the library is unloaded its own threads have
 *    been joined; what the model requires of the module is that the
 *    session (callback, kernel and library) is released only once no
 *    thread is inside the module's callback.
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
 *  - Call references: the construction's (dropped by the destruction),
 *    the callable's calls through the binding and SetSSOEnable's (taken
 *    and dropped with the interpreter lock, refused once the destruction
 *    has begun), and a handed-off Uninitialize's (dropped on the module's
 *    thread, without the interpreter lock). The last one frees the object,
 *    with any callable still in its slot. The destruction closes the slot
 *    for good, with the interpreter lock; SCENARIO_REFS adds SS, a Python
 *    thread calling SetSSOEnable(1, f), which releases the interpreter lock
 *    for the kernel call and then stores f unless the slot is closed, and
 *    DS, a Python thread destroying the object, while the callable may
 *    take the object down (handing Uninitialize off).
 *  - CAPTURE: the outcome is stored as the profile's (code 4) is: a first
 *    step under the state lock decides whether it is wanted and notes the
 *    cycle's round, the capture runs outside the lock, a second step
 *    stores it only for that round. A call that gives up while its
 *    outcome is being captured ends the cycle at once (the outcome has
 *    come); the capture is then dropped.
 *  - N_NESTED: a signal handler run in the main thread's wait calls
 *    SignIn of the same object, which finds its thread already waiting on
 *    that listener and returns at once.
 *  - SCENARIO_REINIT: W1 and W2 (neither the main thread), a Python thread
 *    calling Init a second time (RI) and UnInit. The second Init keeps the
 *    kernel and gives its Initialize a new listener [1]; the kernel calls
 *    back the listener it was last given, and one that refuses the
 *    Initialize keeps the old one. The Init is refused while a call of the
 *    old listener owns its cycle; otherwise it closes that listener in the
 *    same step, so no call begins on it any more; after a refused
 *    Initialize the new listener is closed too.
 *  - RL: the module's own releaser thread, started when the last share of
 *    the session goes while a callback is in progress (or on a library
 *    thread); it waits until the listener is idle, then releases kernel,
 *    callback and library. The share count falls in one atomic step and
 *    the deleter looks at the listener's count in another. The listener
 *    counts its callbacks in progress with one atomic step in and one
 *    out; the releaser sets its mark and looks at the count under the
 *    state lock, and a callback that would take the count to zero with the
 *    mark set counts itself out under that lock instead and tells it
 *    there, its last touch of the listener: the count reaches zero only
 *    inside the lock, and the releaser goes on once it reads zero.
 *  - SCENARIO_IDLE: two waits for the idle on one listener (each its own;
 *    see the scenario's section).
 *  - SCENARIO_LIFETIME: two runs of the interpreter in one process, the
 *    module's exit function, the guards of the calls from library threads
 *    and the kept thread states (see the scenario's section).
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
 * the LTL property `waiters_end`, with no fairness assumed; SCENARIO_IDLE and
 * SCENARIO_LIFETIME have properties of their own, in their sections):
 *  - no deadlock: every process reaches its end;
 *  - once UnInit (in SCENARIO_INIT: the destruction) has returned, every
 *    waiting call comes to its end;
 *  - a SignIn that returns an outcome returns the one of its own request
 *    (each request's outcome carries the request's id);
 *  - the session (callback, kernel, library) is not released while a
 *    thread is inside the module's callback, from the adaptor's entry on;
 *    no one uses the kernel after it was released;
 *  - the library releases a callback only once no delivery that loaded it
 *    is still on its way through it;
 *  - once nothing can move any more, a destroyed object has been taken
 *    down and freed, with no callable left in it (Observer);
 *  - a Python object (the callable left in the slot) is released only by
 *    a thread holding the interpreter lock, whichever thread drops the
 *    last call reference; no call reference is taken or dropped after the
 *    object was freed.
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
 *  - FAULT_STORE_AFTER_DESTROY (with SCENARIO_REFS): the destruction only
 *    clears the slot and SetSSOEnable stores whatever it finds (as the
 *    first design did): a callable stored between the destruction's
 *    clearing and the last call reference, which the handed-off
 *    Uninitialize drops without the interpreter lock; spin finds the
 *    callable left in a freed object, released off the lock (assertion).
 *  - FAULT_CAPTURE_WEDGE (with CAPTURE): a call that gives up while its
 *    outcome is being captured marks the cycle abandoned, and the second
 *    step stores the outcome all the same: the cycle stays taken with its
 *    outcome in it, and the next call waits for its turn for ever (spin
 *    finds the invalid end state).
 *  - FAULT_HANDLER_WAITS (with N_NESTED=1): the signal handler's SignIn
 *    waits for its turn like any caller, a turn its own thread holds; spin
 *    finds the deadlock.
 *  - FAULT_INIT_WHILE_OUT (with SCENARIO_REINIT): the second Init does not
 *    look whether a request is out and closes the old listener only when
 *    it publishes the new one: the outcome of a request still out reaches
 *    the new listener, and a call made there takes it for its own (spin
 *    finds the assertion).
 *  - FAULT_REFUSED_INIT_OPEN (with SCENARIO_REINIT): after a refused
 *    Initialize the new listener stays open, while the kernel calls back
 *    the old, closed one: a call on the new listener waits for an outcome
 *    that never comes (spin finds the invalid end state).
 *  - FAULT_IDLE_ON_COUNT: the last callback counts itself out before it
 *    takes the state lock to tell the releaser: the releaser reads zero
 *    and goes on, and spin finds the library unloaded (and the listener
 *    freed) while that callback still touches the listener to tell it
 *    (assertion).
 *  - FAULT_ADAPTOR_GAP (with NL=2): the listener counts a delivery only
 *    from its own NimboCallback, not from the adaptor's entry: after an
 *    Uninitialize that gave up on a running callable, the releaser reads
 *    the listener idle while the other thread is still in the adaptor,
 *    about to enter; spin finds the session released beside it
 *    (assertion).
 *  - FAULT_RELEASE_REPLACED (with SCENARIO_REINIT): the second Init's
 *    Initialize releases the callback it replaces at once: spin finds a
 *    delivery that had loaded it entering a released callback
 *    (assertion).
 *  - FAULT_REIMPORT_CLEARS_STOP, FAULT_STOP_BEFORE_GENERATION (with
 *    SCENARIO_LIFETIME) and FAULT_ONE_TOLD (with SCENARIO_IDLE): see their
 *    scenarios' sections.
 *
 * The budgets N_SSO, N_STRAY, N_WAKES, N_RAISE and N_NESTED can be set
 * with -D too; check.sh runs two delivery threads, CAPTURE, N_NESTED and
 * SCENARIO_REINIT with smaller ones. CB_MASK restricts the callable to
 * some of its actions (see run_callable) and PY_UNINIT=0/1 the Python
 * thread's UnInit to none or one, so that check.sh can check a large
 * scenario in parts.
 *
 * Left out: a second Init with the callable, the stray outcomes and the
 * main thread's signals (SCENARIO_REINIT runs without them); the actions
 * 2 and 4 as actions of their own (they run the same cycle as 1; CAPTURE
 * gives 1 the two-step store of 4); the other Python calls' call
 * references (taken and dropped with the interpreter lock, never the last
 * one without it); fork and sub-interpreters; a thread's end releasing its
 * kept state. SCENARIO_LIFETIME leaves the listener and the session out
 * (the other scenarios have them), and the others leave the interpreter's
 * end out.
 * The main thread's wait wakes at most N_WAKES times, so endless waking is
 * not explored. A thread counts as out of the library once its
 * NimboCallback has returned; the few instructions of the library's own
 * that it still runs after that are beyond what the module can count.
 */

#ifndef NL
#define NL 1
#endif

/* The object is set up when the run begins, or (SCENARIO_INIT) a Python
   thread sets it up while others use and destroy it. SCENARIO_REFS: a
   set-up object whose callable may take it down, while one Python thread
   registers a callable and another destroys the object. SCENARIO_REINIT:
   a set-up object, two callers of SignIn and a second Init. */
#ifdef SCENARIO_INIT
#define SET_UP false
#define N_WAITERS 1
#elif defined(SCENARIO_REFS)
#define SET_UP true
#define N_WAITERS 0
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
#ifndef N_NESTED
#define N_NESTED 0  /* signal handlers that call SignIn of the same object */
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
byte in_cb = 0;            /* ghost: threads inside the module's callback
                              (from the adaptor's entry on) */
byte in_callable = 0;      /* ghost: threads running the registered callable */
/* The kernel's callback (KernelCore::m_pCallback): the adaptor of listener
   [0] or [1], or none once Uninitialize has retired it. A replaced or
   retired callback is released by whoever sees no delivery in flight
   (under the kernel's mutex, or the last one counting itself out). */
#define NO_CB 2
bool retired[2];           /* retired, not yet released */
bool cb_freed[2];          /* ghost: released by the library */
byte holding[2];           /* ghost: deliveries that loaded it */
bool pend[3];              /* pend[i]: request i accepted, outcome due */
byte sso_left = N_SSO;
byte stray_left = N_STRAY;

/* The listeners, action 1 (listener state lock): [0] the one set up
   first, [1] the one a second Init makes (SCENARIO_REINIT). `cur` is the
   wrapper's current session's, `kcb` the one the kernel calls back. */
bool busy[2];              /* a call owns the cycle */
bool armed[2];             /* its request is out: an outcome counts */
bool done[2];              /* the outcome has come */
bool abandoned[2];         /* its call gave up: the outcome is dropped */
bool capturing[2];         /* CAPTURE: the outcome has come, its profile
                              is being captured outside the lock */
byte round[2];             /* counts the cycles */
bool closed[2];
byte result[2];            /* EMPTY at the start */
byte cur = 0;
#ifdef SCENARIO_INIT
byte kcb = NO_CB;
#else
byte kcb = 0;
#endif
byte cdeliv = 0;           /* callbacks in progress (an atomic count) */
bool watched = false;      /* the releaser's mark: a wait for the count to fall */

/* The registered callable: 1 the first, 2 its replacement, NONE cleared,
   CLOSED the slot closed for good by the destruction. Read and changed
   only with the interpreter lock held. */
#define NONE   0
#define CLOSED 3
byte callable = 1;

/* Call references of the wrapper (the construction's, the callable's
   calls through the binding, SetSSOEnable's, a handed-off Uninitialize's);
   the last one frees the object, on whichever thread drops it. */
byte crefs = 1;
bool obj_freed = false;

/* For the properties. */
bool uninit_returned = false;
byte waiters_active = N_WAITERS;
byte wakes_left = N_WAKES;
byte raise_left = N_RAISE;
byte nested_left = N_NESTED;

/* ------------------------------------------------------------ helpers */

#define GIL_TAKE   atomic { gil == 0 -> gil = _pid + 1 }
#define GIL_DROP   assert(gil == _pid + 1); gil = 0
/* A copy of the session pointer under the session lock. */
#define COPY_SHARE if :: sess_in_wrapper -> srefs++; have = true :: else -> have = false fi
/* The cycle ended (state lock): free for the next call, whose wait for
   its turn is told after the lock. */
#define END_CYCLE(L)  busy[L] = false; armed[L] = false; done[L] = false; abandoned[L] = false; \
                      capturing[L] = false; result[L] = EMPTY
#define HOLDS_CALLABLE (callable == 1 || callable == 2)

/* A call reference taken for a call that names the object (AcquireLive:
   none once the destruction has begun), and one dropped: the last one
   frees the object, and with it any callable still in its slot, which
   must then be released with the interpreter lock (by this thread). */
#define REF_TAKE   if :: !destroyed -> crefs++; ref = true :: else -> ref = false fi
inline ref_drop() {
    d_step {
        assert(!obj_freed && crefs > 0);
        crefs--;
        if
        :: crefs == 0 ->
            assert(!HOLDS_CALLABLE || gil == _pid + 1);
            obj_freed = true
        :: else -> skip
        fi
    }
}

/* The library's retired callbacks released (KernelCore::Retire): only
   with no delivery in flight, since one that came in before the change may
   still use what was retired. Inside a d_step. */
#define RELEASE_RETIRED \
    if :: in_flight == 0 && retired[0] -> assert(holding[0] == 0); cb_freed[0] = true; retired[0] = false \
       :: else -> skip fi; \
    if :: in_flight == 0 && retired[1] -> assert(holding[1] == 0); cb_freed[1] = true; retired[1] = false \
       :: else -> skip fi
#define RETIRE(c)  if :: c != NO_CB -> retired[c] = true :: else -> skip fi; RELEASE_RETIRED
/* KernelCore::Leave: the delivery counts itself out of flight; the last
   one releases what was retired meanwhile. */
#define cb_leave() in_flight--; RELEASE_RETIRED

/* m_csLock: a recursive critical section. */
#define CS_FREE    (cs_owner == 0 || cs_owner == _pid + 1)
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
   inside a callback. The share count falls in one atomic step, and the
   deleter's look at the listener (IsIdle) is a step of its own. */
inline drop_share(onL) {
    d_step { srefs--; last = srefs == 0 };
    if
    :: last ->
#ifndef FAULT_UNLOAD_NOW
        atomic {
            if
            :: onL || cdeliv > 0 -> run Releaser(); last = false
            :: else -> skip
            fi
        };
#endif
        if
        :: last -> unload(); last = false
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* The kernel's Uninitialize: no callback after it returns; outcomes still
   due are never delivered. It waits for the deliveries in flight on other
   threads, not for one on the calling thread, and then retires the
   callback. Its wait is bounded (2 s): it may give up, the callback left
   in place, while a callable of another thread is still running; the
   model takes the other deliveries in flight then to be inside the
   module's callback already (the bound is reached only by a callable that
   does not return, not by a thread that is merely slow). */
inline uninitialize(onL) {
    d_step {
        assert(!released);
        kinit = false; stopped = true;
        pend[0] = false; pend[1] = false; pend[2] = false
    };
    if
    :: d_step { in_flight <= onL -> RETIRE(kcb); kcb = NO_CB }
    :: d_step { in_callable > onL && in_flight == in_cb -> skip }  /* gave up */
    fi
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
            closed[cur] = true         /* Close: every waiter is told */
#else
            skip                       /* told, but nothing marked */
#endif
        :: else -> skip
        fi
    };
    if
#ifndef FAULT_INLINE_UNINIT
    :: had && onL ->
        atomic { assert(!obj_freed); crefs++; uninitializing++; run TakeDown() }  /* the share and a call reference go with it */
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
        fi;
        first = got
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
    GIL_TAKE;
    if
    :: first ->
        /* The callable's slot closed for good (its reference released
           here, with the interpreter lock), then the construction's
           call reference dropped. */
        d_step {
#ifndef FAULT_STORE_AFTER_DESTROY
            callable = CLOSED
#else
            callable = NONE                    /* cleared, not closed */
#endif
        };
        ref_drop()
    :: else -> skip
    fi
}

/* SetSSOEnable(1, f) from a Python thread: the call reference, the
   kernel's configuration with the interpreter lock released (during
   which the object may be destroyed), then the store, with the lock. */
inline set_sso_call() {
    d_step { REF_TAKE };
    if
    :: ref ->
        d_step { GIL_DROP };
        GIL_TAKE;
        d_step {
#ifndef FAULT_STORE_AFTER_DESTROY
            if
            :: callable != CLOSED -> callable = 2   /* the old one let go here, with the lock */
            :: else -> skip                         /* closed: nothing kept */
            fi
#else
            callable = 2
#endif
        };
        ref_drop()
    :: else -> skip                                 /* TypeError: the object is gone */
    fi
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
        d_step { kinit = true; kcb = 0 };      /* Initialize */
        d_step { sess_in_wrapper = true; srefs = 1 }    /* published */
    :: else -> skip
    fi;
    setup_release(false);
    GIL_TAKE
}

/* A second Init of the same folder on a Python thread (SCENARIO_REINIT):
   the kernel is kept, a new session with listener [1] is made and given
   to the kernel's Initialize, which may refuse it (and then keeps calling
   back the listener it had). While a call of the old listener owns its
   cycle (a request out, or about to be made), the Init is refused at once;
   otherwise the old listener is closed first, in the same step, so no call
   begins on it afterwards. A refused Initialize leaves the new listener
   closed: the kernel is not known to call it back. */
inline reinit_call() {
    d_step { GIL_DROP };
    atomic { !setup_busy -> setup_busy = true; got = true };
    (uninitializing == 0);                     /* _AwaitUninitialized */
    d_step {
        ok = !destroyed && sess_in_wrapper && cur == 0;
        if
#ifndef FAULT_INIT_WHILE_OUT
        :: ok && busy[0] -> ok = false         /* CloseIfIdle: refused, nothing changed */
        :: ok && !busy[0] -> closed[0] = true
#endif
        :: else -> skip
        fi
    };
    if
    :: ok ->
        atomic {
            assert(!released);
            if
            :: kinit ->                        /* Initialize with the new callback */
                refused = false;
#ifndef FAULT_RELEASE_REPLACED
                RETIRE(kcb);
#else
                cb_freed[kcb] = true;          /* the old one released at once */
#endif
                kcb = 1
            :: kinit -> refused = true             /* refused: the old callback stays */
            :: !kinit -> refused = true
            fi
        };
        d_step {
#ifndef FAULT_REFUSED_INIT_OPEN
            if
            :: refused -> closed[1] = true
            :: else -> skip
            fi;
#endif
            /* published: the new session's share in, the old one closed */
            closed[0] = true; cur = 1; srefs++
        };
        drop_share(false)                      /* the old session's share */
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
   state lock; a handler may raise (at most N_RAISE times), or call SignIn
   of the same object (at most N_NESTED times), which finds the thread
   already waiting on that listener and returns E_UNKNOWN at once. */
inline wait_cycle(ready, main) {
    if
    :: ready -> skip
    :: d_step { main && wakes_left > 0 -> wakes_left-- };
        GIL_TAKE;
        if
        :: d_step { nested_left > 0 -> nested_left--; GIL_DROP };
#ifdef FAULT_HANDLER_WAITS
            /* The nested call waits for its turn like any other caller:
               the turn that the interrupted call on this thread holds. */
            (closed[lst] || !busy[lst]);
#endif
            GIL_TAKE
        :: skip
        fi;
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
        lst = cur;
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
            :: closed[lst] -> rc = R_NO_INIT
            :: !closed[lst] && !busy[lst] ->
                busy[lst] = true; armed[lst] = true;
#ifndef FAULT_KEEP_STRAY
                done[lst] = false;
#endif
                round[lst]++;
                began = true
            :: else -> skip
            fi
        };
        if
        :: rc == EMPTY && !began ->
            wait_cycle(closed[lst] || !busy[lst], main);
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
                :: closed[lst] -> rc = R_NO_INIT
                :: !closed[lst] && done[lst] -> rc = result[lst]
                :: else -> skip
                fi
            };
            if
            :: rc == EMPTY ->
                wait_cycle(closed[lst] || done[lst], main);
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
#if !defined(FAULT_END_FREES_TURN) && !defined(FAULT_CAPTURE_WEDGE)
            if
            :: rc == R_RAISED && !done[lst] && !capturing[lst] && !closed[lst] ->
                /* The request's outcome is still due: the cycle stays
                   taken and armed until it has come (and is dropped), so
                   it cannot answer the next request; Close ends every
                   wait on it. An outcome whose profile is being captured
                   has come: the cycle ends now, and that capture is
                   dropped. */
                abandoned[lst] = true
            :: else -> END_CYCLE(lst)
            fi
#elif defined(FAULT_CAPTURE_WEDGE)
            if
            :: rc == R_RAISED && !done[lst] && !closed[lst] ->
                abandoned[lst] = true          /* also during a capture */
            :: else -> END_CYCLE(lst)
            fi
#else
            END_CYCLE(lst)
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
    d_step { assert(!obj_freed); uninitializing-- };
    drop_share(false);
    ref_drop()                                 /* without the interpreter lock */
}

/* Once nothing can move any more, a destroyed object has been taken down:
   no kernel left running for an object that is gone. */
proctype Observer() {
    timeout;
    assert(!destroyed || (!sess_in_wrapper && !kinit));
    /* ... and freed, with no callable left in it. */
    assert(!destroyed || (obj_freed && !HOLDS_CALLABLE))
}

/* WaitUntilIdle, then the release: the mark is set in the same step as
   the first look (under the state lock); the wait then looks again under
   the lock each time it is told, until the count is zero. */
proctype Releaser() {
    d_step { watched = true };
    (cdeliv == 0);
    unload()
}

/* W1 (main thread) and W2: one SignIn each; W2 calls a reader first. */
proctype Waiter(byte id; bool main) {
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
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
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
    GIL_TAKE;
    if
#if !defined(PY_UNINIT) || PY_UNINIT == 1
    :: uninit_call(false)
#endif
#if !defined(PY_UNINIT) || PY_UNINIT == 0
    :: skip
#endif
    fi;
    d_step { uninit_returned = true; GIL_DROP }
}

proctype InitCaller() {
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
    GIL_TAKE;
    init_call();
    GIL_DROP
}

/* SetSSOEnable(1, f) on a Python thread (SCENARIO_REFS). */
proctype SsoSetter() {
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
    GIL_TAKE;
    set_sso_call();
    GIL_DROP
}

/* A second Init on a Python thread (SCENARIO_REINIT). */
proctype ReInit() {
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
    GIL_TAKE;
    reinit_call();
    GIL_DROP
}

/* Drops the object on a Python thread. */
proctype Destroyer() {
    bool have, last, got, had, first, ref, ok, refused, began, raised;
    byte rc, lst, seen;
    GIL_TAKE;
    destroy_call(false);
    d_step { uninit_returned = true; GIL_DROP }
}

/* What the callable does when it is called (and what the old callable's
   __del__ does when it is replaced). CB_MASK: the actions allowed, bit n
   for the n-th (0 nothing, 1 a reader, 2 UnInit, 3 the destruction,
   4 SignIn, 5..7 replacing itself, its __del__ then doing nothing, calling
   a reader or UnInit); all by default. */
#ifndef CB_MASK
#define CB_MASK 255
#endif
inline run_callable() {
    if
#if (CB_MASK >> 0) & 1
    :: skip
#endif
#if (CB_MASK & 254) != 0
    :: d_step { REF_TAKE };                    /* the binding's call reference */
        if
        :: ref ->
            if
#if (CB_MASK >> 1) & 1
            :: reader_call(true)
#endif
#if (CB_MASK >> 2) & 1
            :: uninit_call(true)
#endif
#if (CB_MASK >> 3) & 1
            :: destroy_call(true)              /* drops the last Python reference */
#endif
#if (CB_MASK >> 4) & 1
            :: signin_call(0, false, true)
#endif
#if (CB_MASK & 224) != 0
            :: d_step {                        /* SetSSOEnable(1, another) */
                    if
                    :: callable != CLOSED -> callable = 2
                    :: else -> skip
                    fi
                };
                /* The old reference goes with no lock of the module held;
                   its __del__ runs now. */
                if
#if (CB_MASK >> 5) & 1
                :: skip
#endif
#if (CB_MASK >> 6) & 1
                :: reader_call(true)
#endif
#if (CB_MASK >> 7) & 1
                :: uninit_call(true)
#endif
                fi
#endif
            fi;
            ref_drop()
        :: else -> skip                        /* the object is gone: TypeError */
        fi
#endif
    fi
}

/* The end of a NimboCallback (the adaptor's DeliveryScope): the thread
   counts itself out in one atomic step, unless the releaser's mark is set
   and it is the last: then it counts itself out under the state lock and
   tells the releaser there, its last touch of the listener, so that the
   count reaches zero only inside that lock. Back out of the adaptor, the
   stand-in counts the delivery out of flight (KernelCore::Leave) in the
   same step: that count only lets others go on (taking it out of flight
   sooner moves it to the left), and the callback it loaded must still be
   there up to that point. */
#define OUT_OF_FLIGHT(via)  assert(!cb_freed[via]); holding[via]--; cb_leave()
inline delivery_end(via) {
    d_step {
#ifndef FAULT_IDLE_ON_COUNT
        tell = watched && cdeliv == 1;
        if
        :: !tell -> cdeliv--; in_cb--; OUT_OF_FLIGHT(via)
        :: else -> skip
        fi
#else
        cdeliv--;                              /* out before the lock */
        tell = watched && cdeliv == 0;
        if
        :: !tell -> in_cb--; OUT_OF_FLIGHT(via)
        :: else -> skip
        fi
#endif
    };
    if
    :: tell ->
        d_step {
            assert(!released);
#ifndef FAULT_IDLE_ON_COUNT
            cdeliv--;
#endif
            in_cb--; OUT_OF_FLIGHT(via)
        }
    :: else -> skip
    fi
}

/* NimboCallback for an outcome of action 1 (id 1, 2 or STRAY) or for a
   single-sign-on event (id 0), on a library thread. The library has
   counted it as under way, and the DeliveryScope has counted it on the
   listener. */
inline nimbo_callback(id, via) {
    if
    :: id != 0 ->
#ifndef CAPTURE
        /* m_csLock taken, the outcome stored under the state lock, and
           m_csLock let go, in one step: in between the thread does nothing
           that another could see but hold m_csLock, and a thread that
           wants it waits in either case (taking a lock moves to the right,
           letting it go to the left). */
        d_step {
            CS_FREE;
            if
            :: id == STRAY && armed[via] -> skip    /* see the restriction above */
            :: else ->
                if
                :: abandoned[via] -> END_CYCLE(via) /* its call gave up: dropped, the cycle freed */
                :: !abandoned[via] && armed[via] && !closed[via] -> result[via] = id; done[via] = true
                :: else ->
#ifdef FAULT_KEEP_STRAY
                    result[via] = id; done[via] = true
#else
                    skip                       /* nobody asked for it: dropped */
#endif
                fi
            fi
        };
#else
        /* The profile's outcome (code 4) in two steps under the state
           lock, with the capture between them outside it: the first
           decides whether the outcome is wanted and notes the cycle's
           round, the second stores it only for that very round. Taking
           m_csLock goes with the first, letting it go with the second. */
        d_step {
            CS_FREE; cs_owner = _pid + 1; cs_depth++;
            lst = via;
            if
            :: id == STRAY && armed[lst] -> ok = false
            :: else ->
                if
                :: abandoned[lst] -> END_CYCLE(lst); ok = false
                :: else -> ok = armed[lst] && !closed[lst]; capturing[lst] = ok
                fi
            fi;
            seen = round[lst]
        };
        if
        :: ok ->
            d_step {                           /* after the capture */
                CS_LEAVE;
                if
                :: round[lst] == seen -> capturing[lst] = false
                :: else -> skip
                fi;
                if
                :: armed[lst] && !closed[lst] && round[lst] == seen -> result[lst] = id; done[lst] = true
                :: else -> skip                /* its cycle ended meanwhile: dropped */
                fi
            }
        :: else -> d_step { CS_LEAVE }
        fi;
#endif
        delivery_end(via)
    :: else ->
        cs_enter();
        GIL_TAKE;                              /* PyGILState_Ensure */
        if
        :: d_step { HOLDS_CALLABLE -> in_callable++; incall = true };
            run_callable()
        :: else -> skip                        /* none registered, or closed */
        fi;
        d_step {
            GIL_DROP; CS_LEAVE;
            if
            :: incall -> in_callable--; incall = false
            :: else -> skip
            fi
        };
        delivery_end(via)
    fi
}

/* A delivery thread of the library: callbacks while the kernel is
   initialised; it may wait for ever for more work. A delivery goes in the
   stand-in's steps: it counts itself in flight, then loads the callback
   and looks whether the kernel is initialised (and counts itself out
   again, dropping it, when not), calls the adaptor, which counts it on
   the listener (DeliveryScope) before it enters NimboCallback, and last
   counts itself out of flight (KernelCore::Leave, see delivery_end). The delivery threads
   are alike and start alike, so with one single-sign-on event the model lets
   the first of them (k == 0) deliver it: whatever runs with another
   thread delivering it runs the same way with the threads' roles
   exchanged. */
proctype Library(byte k) {
    byte id, cb;
    bool have, last, got, had, first, ref, ok, refused, began, raised, tell, incall;
    byte rc, lst, seen;
end_idle:
    do
    :: if
        :: d_step { kinit && pend[1] -> pend[1] = false; id = 1; in_flight++ }
        :: d_step { kinit && pend[2] -> pend[2] = false; id = 2; in_flight++ }
        :: d_step { kinit && stray_left > 0 -> stray_left--; id = STRAY; in_flight++ }
        :: d_step { kinit && sso_left > 0 && (k == 0 || N_SSO > 1) -> sso_left--; id = 0; in_flight++ }
        :: stopped -> goto out
        fi;
        d_step {                               /* the callback's load */
            cb = kcb; ok = kinit && cb != NO_CB;
            if
            :: ok -> holding[cb]++
            :: else -> skip
            fi
        };
        if
        :: ok ->
            d_step {                           /* the adaptor's entry */
                assert(!cb_freed[cb]);
                in_cb++;
#ifndef FAULT_ADAPTOR_GAP
                cdeliv++                       /* counted from here */
#endif
            };
#ifdef FAULT_ADAPTOR_GAP
            d_step { cdeliv++ };               /* the listener's DeliveryScope */
#endif
            nimbo_callback(id, cb)
        :: else -> d_step { cb_leave() }
        fi
    od;
out:
    skip
}

/* ----------------------------------------------- interpreter lifetimes

SCENARIO_LIFETIME: an application that embeds the interpreter runs it
twice in one process. The first lifetime imports the module and leaves an
object alive with its callable registered (slot 1); at exit the module's
exit function stops the calls from library threads and waits, with the
interpreter lock released and for at most 2 s, until the calls in progress
have ended; the interpreter finalises (its thread states freed); a second
lifetime imports the module again and makes an object of its own (slot 2).
Library threads (LT, N_LT of them) deliver events to either object all
along, through CallableSlot::Invoke: the quick look, CallInFlight (count
in, accepted unless stopped), Py_IsInitialized, then the kept thread state:
the look at its tag, and as a step of its own the restore (or, for a state
of another tag, PyGILState_Ensure, whose fresh state is kept from then on),
the call, and the count out.

Each import installs a guard of its own (a stop flag and a count of calls
in progress, never destroyed), and a slot counts its calls in the guard of
the lifetime it was made in: an ended lifetime's guard stays stopped, so
its objects drop their events for good. A kept state is tagged with the
lifetime it was made in, and restored only when the tag is the accepting
guard's lifetime. The exit function's bound is reached, in the model, only
while every call still counted is inside a callable that does not return
(at most N_HANG of them): a thread that is merely slow gets through 2 s. A
thread that wants the interpreter lock once finalisation has begun is ended
by the interpreter; the model parks it for good.

Properties: a callable is called only in the lifetime it was registered in;
no thread restores a thread state that a finalised interpreter freed; the
exit function's wait ends (no process stuck short of its end).

Faults (check.sh --faults):
 - FAULT_REIMPORT_CLEARS_STOP: one guard for the process, whose stop the
   re-import clears (after moving the kept states' generation on): the
   first lifetime's callable is called again in the second.
 - FAULT_STOP_BEFORE_GENERATION: one guard as above, the stop cleared one
   step before the generation moves on: a thread accepted between the two
   finds its kept state of the current generation and restores it, a
   state that the first interpreter freed.
*/
#ifdef SCENARIO_LIFETIME

#ifndef N_LT
#define N_LT 2
#endif
#ifndef N_EV
#define N_EV 3    /* events delivered, by all library threads together */
#endif
#ifndef N_HANG
#define N_HANG 1  /* callables that never return */
#endif

#define RUN  0    /* the interpreter's phases */
#define FIN  1
#define DOWN 2

#if defined(FAULT_REIMPORT_CLEARS_STOP) || defined(FAULT_STOP_BEFORE_GENERATION)
#define GUARD_OF(l) 1             /* the process's one guard */
#else
#define GUARD_OF(l) (l)           /* the guard of the slot's lifetime */
#endif

byte life = 1;            /* the interpreter's lifetime: 1, then 2 */
byte phase = RUN;
byte generation = 1;      /* the one guard's kept-state generation */
bool gstop[3];            /* guards 1 and 2: calls stopped */
byte gcount[3];           /* calls in progress */
byte ghung[3];            /* of which in a callable that never returns */
bool made[3];             /* slot 1 made in lifetime 1, slot 2 in 2 */
byte ev_left = N_EV;
byte hang_left = N_HANG;
bool exit_waited = false; /* the exit function's wait has ended */

/* The tag that a kept state is compared with, and given when kept. */
#if defined(FAULT_REIMPORT_CLEARS_STOP) || defined(FAULT_STOP_BEFORE_GENERATION)
#define TAG_NOW(l) generation
#else
#define TAG_NOW(l) (l)
#endif

proctype LifeThread() {
    byte s, g, kept_life = 1, kept_tag = 1;
    bool direct;
end_idle:
    do
    :: if
        :: d_step { ev_left > 0 && made[1] -> ev_left--; s = 1 }
        :: d_step { ev_left > 0 && made[2] -> ev_left--; s = 2 }
        :: ev_left == 0 -> goto out
        fi;
        /* CallInFlight: in, and out again at once when stopped. */
        d_step {
            g = GUARD_OF(s);
            gcount[g]++;
            if
            :: gstop[g] -> gcount[g]--; g = 0
            :: else -> skip
            fi
        };
        if
        :: g != 0 ->
            if
            :: d_step { phase == RUN -> direct = kept_tag == TAG_NOW(s) }  /* Py_IsInitialized; the look */
                if
                :: direct ->
                    if
                    :: atomic { gil == 0 && phase == RUN ->      /* PyEval_RestoreThread */
                            assert(kept_life == life);
                            gil = _pid + 1 }
                    :: phase != RUN -> goto end_parked
                    fi
                :: else ->
                    if
                    :: atomic { gil == 0 && phase == RUN ->      /* PyGILState_Ensure, kept */
                            gil = _pid + 1; kept_life = life; kept_tag = TAG_NOW(s) }
                    :: phase != RUN -> goto end_parked
                    fi
                fi;
                assert(s == life);             /* the call: the lifetime's own callable */
                if
                :: d_step { hang_left > 0 -> hang_left--; ghung[g]++; gil = 0 };
                    goto end_parked            /* sleeps in the callable for good */
                :: d_step { gil = 0; gcount[g]-- }  /* returned; counted out */
                fi
            :: d_step { phase != RUN -> gcount[g]-- }  /* Py_IsInitialized: no */
            fi
        :: else -> skip                        /* dropped */
        fi
    od;
end_parked:
    skip;
out:
    skip
}

/* The main thread: the first lifetime's exit, the finalisation, the
   second lifetime's import and object. */
proctype Lifetimes() {
    /* The exit function: stop, then wait for the count (the lock
       released) or for the bound. */
    d_step { gstop[GUARD_OF(1)] = true };
    if
    :: (gcount[GUARD_OF(1)] == 0)
    :: d_step { gcount[GUARD_OF(1)] > 0 && gcount[GUARD_OF(1)] == ghung[GUARD_OF(1)] -> skip }  /* 2 s */
    fi;
    exit_waited = true;
    atomic { gil == 0 -> gil = _pid + 1; phase = FIN };   /* Py_FinalizeEx */
    d_step { phase = DOWN; gil = 0 };                     /* its thread states freed */
    d_step { life = 2; phase = RUN };                     /* Py_Initialize */
    /* The module's init. */
#if defined(FAULT_STOP_BEFORE_GENERATION)
    d_step { gstop[1] = false };
    d_step { generation++ };
#elif defined(FAULT_REIMPORT_CLEARS_STOP)
    d_step { generation++ };
    d_step { gstop[1] = false };
#else
    /* The old lifetime's guard stopped (again: its exit function may not
       have run), and a new guard of its own, never stopped so far, is the
       current one from here on. */
    d_step { gstop[1] = true; gstop[2] = false; gcount[2] = 0 };
#endif
    d_step { made[2] = true }                             /* its object */
}

#endif

/* ------------------------------------------------ waits for the idle

SCENARIO_IDLE: two waits for the listener's idle (WaitUntilIdle) on one
listener while two library threads make a delivery each, counted in at the adaptor's entry and out at its end (as
delivery_end does). Each wait is its own: it sets the mark and looks
under the state lock, and waits until it finds the count at zero, looking
again under the lock each time it is told; a tell meant for another wait
only makes it look again. Property: a wait goes on only once every
delivery that was in progress when it began has ended.

Fault (check.sh --faults):
 - FAULT_ONE_TOLD: one "told" flag for the listener, reset by each wait
   after its look and set by the last delivery's tell, which counts
   itself out before it takes the lock: a second wait that begins while
   the first one's tell is on its way, with a new delivery in progress,
   is woken by that tell and goes on beside the new delivery.
*/
#ifdef SCENARIO_IDLE

byte icount = 0;          /* the delivery count, without the mark */
bool imark = false;       /* the releaser's mark */
byte inprog = 0;          /* ghost: the deliveries in progress, one bit each */
bool itold = false;       /* FAULT_ONE_TOLD: the listener's one flag */
byte idle_done = 0;

proctype IdleDelivery(byte one) {
    bool tell;
    d_step { icount++; inprog = inprog | one };
#ifndef FAULT_ONE_TOLD
    d_step {
        tell = imark && icount == 1;
        if
        :: !tell -> icount--; inprog = inprog & ~one
        :: else -> skip
        fi
    };
    if
    :: tell -> d_step { icount--; inprog = inprog & ~one }   /* under the lock, told */
    :: else -> skip
    fi
#else
    d_step { icount--; inprog = inprog & ~one; tell = imark && icount == 0 };
    if
    :: tell -> d_step { itold = true }
    :: else -> skip
    fi
#endif
}

proctype IdleWait() {
    byte snap;
#ifndef FAULT_ONE_TOLD
    d_step { imark = true; snap = inprog };
    (icount == 0);
#else
    bool now;
    d_step {
        imark = true; snap = inprog; now = icount == 0;
        if
        :: !now -> itold = false
        :: else -> skip
        fi
    };
    if
    :: now -> skip
    :: else -> (itold)
    fi;
#endif
    d_step { assert((inprog & snap) == 0); idle_done++ }
}

#endif

init {
    byte i = 0;
    atomic {
#if defined(SCENARIO_IDLE)
        run IdleDelivery(1);
        run IdleDelivery(2);
        run IdleWait();
        run IdleWait()
#elif defined(SCENARIO_LIFETIME)
        made[1] = true;
        do
        :: i < N_LT -> run LifeThread(); i++
        :: else -> break
        od;
        run Lifetimes()
#else
        do
        :: i < NL -> run Library(i); i++
        :: else -> break
        od;
#ifdef SCENARIO_INIT
        run InitCaller();
        run Waiter(2, false);
        run Destroyer();
#elif defined(SCENARIO_REFS)
        run SsoSetter();
        run Destroyer();
#elif defined(SCENARIO_REINIT)
        run Waiter(1, false);
        run Waiter(2, false);
        run ReInit();
        run UnInit();
#else
        run Waiter(1, true);
        run Waiter(2, false);
        run UnInit();
#endif
        run Observer()
#endif
    }
}

/* Once UnInit has returned (or the run goes on without one), every waiting
   call comes to its end. */
#if defined(SCENARIO_IDLE)
/* Both waits end. */
ltl idle_waits_end { <> (idle_done == 2) }
#elif defined(SCENARIO_LIFETIME)
/* The exit function's wait ends, and the second lifetime gets going. */
ltl lifetime_goes_on { <> made[2] }
#else
ltl waiters_end { [] (uninit_returned -> <> (waiters_active == 0)) }
#endif
