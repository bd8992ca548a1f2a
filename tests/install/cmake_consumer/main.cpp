// Uses the C++ interface: the installed headers must be complete on their own.
#include <client/vornclient.h>

#include <cstdio>

int main() {
    vornclient::Options o;
    o.key = 0x7fff0001;  // no daemon there: the attach must fail cleanly
    vornclient::Client c(o);
    const vornclient::Result r = c.attach();
    std::printf("%s\n", r.name);
    return r.error == vornclient::ClientError::None;
}
