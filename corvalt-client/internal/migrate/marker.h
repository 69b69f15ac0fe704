// What a data directory says about the move from the legacy data directory: whether it holds a
// registered identity, and whether a finished move left its marker beside it. The move reads
// both to decide whether there is anything to do; the heartbeat reports them to the web
// application.
#pragma once

#include <string>

namespace corvalt::client::migrate {

// The marker a finished move writes into the parent folder of the data directory it filled.
inline constexpr char kMarkerFile[] = ".data-migrated";

// True when <data_dir>/config/agent.properties exists.
bool HasIdentity(const std::string& data_dir);

// True when the marker of a finished move exists in the parent folder of `data_dir`.
bool Migrated(const std::string& data_dir);

// <parent of data_dir>/.data-migrated. A trailing separator of `data_dir` is ignored.
std::string MarkerPath(const std::string& data_dir);

}  // namespace corvalt::client::migrate
