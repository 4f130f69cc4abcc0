// The stand-in driver loaded as a kernel-driver service for one scope, and
// removed again whatever happens: for programs that run the gate for real.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "client.h"

namespace test_support {

class LoadedStandIn {
public:
    // Throws std::runtime_error when the service cannot be installed or started.
    explicit LoadedStandIn(std::wstring serviceName) : m_name(std::move(serviceName))
    {
        standin::InstallService(m_name, standin::DriverPathBesideProgram());
        try {
            standin::StartService(m_name);
        } catch (...) {
            Remove();
            throw;
        }
    }
    ~LoadedStandIn() { Remove(); }
    LoadedStandIn(const LoadedStandIn&) = delete;
    LoadedStandIn& operator=(const LoadedStandIn&) = delete;

private:
    void Remove() noexcept
    {
        try {
            standin::RemoveService(m_name);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot remove the stand-in: %s\n", e.what());
        }
    }

    std::wstring m_name;
};

}  // namespace test_support
