/*
 * The stand-in's power requests on its automation socket (tqxAutomation.h)
 * and the question it may ask at power-on.
 *
 * Requests (header, then the body; no list length):
 *    1 power off   51 u32 options, 55 the serialised property list
 *    2 reset       the same
 *    3 suspend     the same
 *    100 shared folders   56 bytes: 51 u8 enabled, 52 u32 options
 * Each is logged as "automation: op=<n> flags=0x<f> signed=<0|1>
 * options=0x<options>" (100 adds "enabled=<0|1>" before its options).
 * Power off and suspend run the power simulation (tqxPower.h), write
 * "poweredOff" or "suspended" into "tqx/execState/val" of the VM's tree,
 * answer, close every automation connection and end the process.  Reset
 * answers and the VM stays on; 100 is answered.  A VM that is not on
 * answers 3006; a failed simulation answers 1.
 *
 * Question: with "automation.question = 1" the first power-on through the
 * tree (the exec-state request) posts a yes/no question in "msg/event/#"
 * (default choice "automation.questionDefault", 0 unless set) and holds the
 * request until "input/choice" is written; it then logs
 * "automation: question answered choice=<n>" and powers on.
 *
 * Standalone (started without a start-up descriptor, as the graphical
 * program starts it): the VM powers on at once.
 */
#ifndef NORVANE_TQX_TQXAUTOMATIONPOWER_H
#define NORVANE_TQX_TQXAUTOMATIONPOWER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zestroOffline/zestroOffline.h"

void TqxAutomationPower_Init(ZestroOffline *offline,
                             const std::map<std::string, std::string> &knobs);
/* TRUE when op is a request served here: the answer's error and body;
 * *end: close every connection and end once it is out. */
bool TqxAutomationPower_Serve(uint32_t op, const uint8_t *message, uint32_t total,
                              uint32_t *error, std::vector<uint8_t> *body, bool *end);
/* The options word of a request served here (for its log line), or -1. */
int64_t TqxAutomationPower_Options(uint32_t op, const uint8_t *message, uint32_t total,
                                   std::string *extra);
/* The standalone start: the VM powers on. */
void TqxAutomationPower_Standalone(void);
/* TRUE when the power-on waits for the question: then is run once it is
 * answered.  FALSE (then nothing is kept) without the knob or once asked. */
bool TqxAutomationPower_AskFirst(std::function<void()> then);
void TqxAutomationPower_Exit(void);

#endif
