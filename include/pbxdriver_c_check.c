/* Compiled as C11 in every build: pbxdriver.h must stay valid C. The
 * callback below is declared the way a C host declares its own. */
#include "pbxdriver.h"

static void PBX_CALLBACK CheckLog(void *host, const Timestamp *time, const char *text) {
  (void)host;
  (void)time;
  (void)text;
}

int PbxDriverCheckAsC(void);
int PbxDriverCheckAsC(void) {
  DriverContext context;
  HostString text;
  memset(&context, 0, sizeof context);
  context.Log = CheckLog;
  if (HostStringMake(&text) != 0) return -1;
  HostStringRelease(&text);
  return context.Log != NULL ? 0 : -1;
}
