// The fixed block contents that tell a card of ours and its state. The working image
// `cardbuf` and the verification flags `verifyflag` are defined with the daemon object.
#include "core/daemon.h"

const unsigned char ICCDAEMON::_rfid_ini_issuer[8] = {'R', 'Z', 'T', 0x20, 0x00, 0x00, 0x00, 0x00};
const unsigned char ICCDAEMON::_rfid_ini_data0[8] = {'T', 'o', 'r', 'v', 'a', 'n', 'e', 'K'};
// The application tag with the case of every letter inverted.
const unsigned char ICCDAEMON::_rfid_itr_data0[8] = {'t', 'O', 'R', 'V', 'A', 'N', 'E', 'k'};
const unsigned char ICCDAEMON::_rfid_ini_data1[8] = {0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const unsigned char ICCDAEMON::_rfid_ini_data2[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
