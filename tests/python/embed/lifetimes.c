/*
 * An application that embeds the interpreter and runs it more than once:
 * each script named on the command line runs in an interpreter lifetime of
 * its own (Py_Initialize, the script, Py_FinalizeEx), one after the other,
 * in one process. Built by tests/python/test_interpreter_lifetimes.py
 * against the interpreter under test.
 *
 * The scripts find in builtins:
 *   embed_lifetime          the number of this lifetime, from 1
 *   embed_callable(tag)     a callable, made here in C, that counts its calls
 *                           under `tag` (0 to 7), whichever interpreter, if
 *                           any, runs when it is called
 *   embed_calls(tag)        the calls counted under `tag` so far
 *   embed_calls_at_end(tag) the count as the previous lifetime's
 *                           Py_FinalizeEx returned (-1 in the first)
 * Exit status: 0, or 10 + the lifetime whose script raised, or 20 + the
 * lifetime whose finalisation failed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>

#define TAGS 8

static long g_calls[TAGS];
static long g_callsAtEnd[TAGS];

static long Tag(PyObject* value) {
    long tag = PyLong_AsLong(value);
    if (tag < 0 || tag >= TAGS) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "tag out of range");
        return -1;
    }
    return tag;
}

/* The counting callable: its `self` is the tag; any arguments. */
static PyObject* Counted(PyObject* self, PyObject* args) {
    (void)args;
    __atomic_add_fetch(&g_calls[PyLong_AsLong(self)], 1, __ATOMIC_SEQ_CST);
    Py_RETURN_NONE;
}

static PyMethodDef g_countedDef = {"embed_counted", Counted, METH_VARARGS, "Counts its calls."};

static PyObject* MakeCallable(PyObject* self, PyObject* tagObject) {
    (void)self;
    if (Tag(tagObject) < 0) return NULL;
    return PyCFunction_New(&g_countedDef, tagObject);
}

static PyObject* Calls(PyObject* self, PyObject* tagObject) {
    (void)self;
    long tag = Tag(tagObject);
    if (tag < 0) return NULL;
    return PyLong_FromLong(__atomic_load_n(&g_calls[tag], __ATOMIC_SEQ_CST));
}

static PyObject* CallsAtEnd(PyObject* self, PyObject* tagObject) {
    (void)self;
    long tag = Tag(tagObject);
    if (tag < 0) return NULL;
    return PyLong_FromLong(g_callsAtEnd[tag]);
}

static PyMethodDef g_builtins[] = {
    {"embed_callable", MakeCallable, METH_O, "A callable that counts its calls under a tag."},
    {"embed_calls", Calls, METH_O, "The calls counted under a tag."},
    {"embed_calls_at_end", CallsAtEnd, METH_O, "The count as the previous lifetime ended."},
    {NULL, NULL, 0, NULL},
};

static int Provide(int lifetime) {
    PyObject* builtins = PyEval_GetBuiltins(); /* borrowed */
    PyObject* number = PyLong_FromLong(lifetime);
    if (builtins == NULL || number == NULL || PyDict_SetItemString(builtins, "embed_lifetime", number) != 0) return -1;
    Py_DECREF(number);
    for (PyMethodDef* def = g_builtins; def->ml_name != NULL; ++def) {
        PyObject* function = PyCFunction_New(def, NULL);
        if (function == NULL || PyDict_SetItemString(builtins, def->ml_name, function) != 0) return -1;
        Py_DECREF(function);
    }
    return 0;
}

int main(int argc, char** argv) {
    for (int tag = 0; tag < TAGS; ++tag) g_callsAtEnd[tag] = -1;
    for (int i = 1; i < argc; ++i) {
        Py_Initialize();
        if (Provide(i) != 0) {
            PyErr_Print();
            return 10 + i;
        }
        FILE* script = fopen(argv[i], "r");
        if (script == NULL) {
            fprintf(stderr, "cannot open %s\n", argv[i]);
            return 10 + i;
        }
        /* Closes the file. */
        if (PyRun_SimpleFileExFlags(script, argv[i], 1, NULL) != 0) return 10 + i;
        fflush(stdout);
        if (Py_FinalizeEx() != 0) return 20 + i;
        for (int tag = 0; tag < TAGS; ++tag) g_callsAtEnd[tag] = __atomic_load_n(&g_calls[tag], __ATOMIC_SEQ_CST);
        printf("LIFETIME %d ENDED\n", i);
        fflush(stdout);
    }
    return 0;
}
