// The questions a module asks the service manager about a service, seen and
// answered at its imports (OpenServiceW, QueryServiceStatus,
// CloseServiceHandle): counted, and on demand refused, answered with a state
// the service is not in, or held after their true answer so that it arrives
// late. One instance at a time: the fakes are plain functions.
#pragma once

#include <windows.h>

#include "import_patch.h"

namespace test_support {

class ServiceQuestions {
public:
    explicit ServiceQuestions(HMODULE module);
    ~ServiceQuestions();
    ServiceQuestions(const ServiceQuestions&) = delete;
    ServiceQuestions& operator=(const ServiceQuestions&) = delete;

    // Starts the counts again from 0.
    static void Reset();
    // Services opened (each question opens one).
    static unsigned Asked();
    // Opens made while a service handle from an earlier open was still open.
    static unsigned OpenedWhileOneWasOpen();

    // What the next questions get, until another of these.
    static void AnswerTruly();
    static void AnswerState(DWORD state);  // QueryServiceStatus succeeds with this state
    static void FailQuery(DWORD error);    // QueryServiceStatus fails with this error
    static void RefuseOpen(DWORD error);   // OpenServiceW fails with this error

    // The next QueryServiceStatus gets its true answer and then waits (at
    // most 30 s) until Release before it returns it.
    static void HoldNext();
    static bool WaitHeld(DWORD timeoutMs);
    static void Release();

private:
    ImportPatch m_open;
    ImportPatch m_query;
    ImportPatch m_close;
};

}  // namespace test_support
