// The one function the state file reader module exports. chgr and the module
// are built from the same sources by the same compiler, so the records pass
// as they are; nothing thrown crosses (the function is noexcept).
#pragma once

#include <filesystem>

#include "base/result.h"
#include "model.h"

extern "C" {
using ChgrLoadStateFile = void (*)(const std::filesystem::path* path, host::Result<sim::LibraryState>* state) noexcept;
}

inline constexpr const char* kLoadStateFileSymbol = "chgr_load_state_file";
