// The one function the state file reader module exports. chgr and the module
// are built from the same sources by the same compiler, so the records pass
// as they are; nothing thrown crosses (the function is noexcept). The
// module has a registry of secrets of its own: the program hands it its
// run's, so that what the module quotes and cuts leaves no part of one.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/secrets.h"
#include "model.h"

extern "C" {
using ChgrLoadStateFile = void (*)(const std::filesystem::path* path, const base::Secrets* secrets,
                                   base::Result<sim::LibraryState>* state) noexcept;
}

inline constexpr const char* kLoadStateFileSymbol = "chgr_load_state_file";
