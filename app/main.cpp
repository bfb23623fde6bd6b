// filedrop: a small HTTP file-drop server on 127.0.0.1. Takes no arguments;
// reads config.ini from the working directory.
#include "app/startup.h"

int main() {
    return app::run();
}
