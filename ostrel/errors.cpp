#include "errors.h"

#include <new>

namespace utils {

DWORD TranslateCurrentException(ErrorConvention convention) noexcept
{
    switch (convention) {
    case ErrorConvention::Service:
        return ERROR_SERVICE_NOT_FOUND;
    case ErrorConvention::Status:
        return ERROR_SERVICE_DOES_NOT_EXIST;
    case ErrorConvention::Monitor:
        break;
    }
    try {
        // Called only from a catch block: this translates the exception in flight.
        // cppcheck-suppress rethrowNoCurrentException
        throw;
    } catch (const SystemError& e) {
        return e.Code() != ERROR_SUCCESS ? e.Code() : static_cast<DWORD>(ERROR_GEN_FAILURE);
    } catch (const WorkerReentry&) {
        return ERROR_POSSIBLE_DEADLOCK;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace utils
