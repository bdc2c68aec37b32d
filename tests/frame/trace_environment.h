// Setting and clearing an environment variable on both platforms, and a
// scratch file path beside the test program's working folder.
#ifndef TRACE_ENVIRONMENT_H
#define TRACE_ENVIRONMENT_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline void SetEnvironment(const char *name, const std::string &value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void ClearEnvironment(const char *name)
{
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

inline std::string ScratchPath(const std::string &name)
{
    std::string path = "frame_scratch_" + name;
    std::remove(path.c_str());
    return path;
}

// The whole file; empty when it does not exist.
inline std::string FileText(const std::string &path, bool *exists = nullptr)
{
    std::ifstream file(path, std::ios::binary);
    if (exists) *exists = file.good();
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

#endif
