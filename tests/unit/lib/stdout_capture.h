// Captures what the code under test writes to standard output.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

// Redirects file descriptor 1 into a temporary file for the test's duration.
class stdout_capture {
public:
    stdout_capture()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~stdout_capture()
    {
        restore();
        std::fclose(file_);
    }
    std::string text()
    {
        std::fflush(stdout);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, got);
        return out;
    }

private:
    void restore()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::FILE *file_ = nullptr;
};
