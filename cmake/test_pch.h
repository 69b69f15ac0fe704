// Precompiled once per build tree (cmake/Corvalt.cmake) and put in front of every test source:
// GoogleTest and the headers nearly every test source reads through our own (the C++ library
// parts below, fmt, tl::expected). GCC reads a precompiled header whole, so it holds only what
// almost every test uses: adding gmock or nlohmann/json made it larger and the average test
// source slower to compile.
//
// A test still includes what it uses: a tree configured with CORVALT_TEST_PCH=OFF compiles it
// without this file.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tl/expected.hpp>
