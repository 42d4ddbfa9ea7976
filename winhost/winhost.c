/*
 * winhost.c - a small, complete Windows host for pbxdriver.dll, in plain C11.
 *
 *   winhost collect CHANNEL CSVFILE      [--baud N] [--echo]
 *   winhost command CHANNEL REQUESTFILE  [--baud N] [--echo]
 *                                        [--max-retries N] [--response-timeout S]
 *
 *   CHANNEL is COMn (a serial port) or tcp:HOST:PORT (a terminal server's
 *   raw TCP port).
 *
 * Read it from the top: the pieces come in the order a host needs them.
 *   1. Output: log lines converted from Windows-1250 for the console
 *      (UTF-16 to a console window, UTF-8 when redirected).
 *   2. The channel: a COM port or a TCP connection, one byte at a time.
 *   3. The billing store: one CSV line per outgoing call.
 *   4. The request queue: a text file of permit/bar lines and its results.
 *   5. The callbacks the driver calls, declared with PBX_CALLBACK.
 *   6. The stop: Ctrl+C raises a flag that every callback reports.
 *   7. Loading the driver, running it on a thread of its own, main().
 *
 * It includes nothing of the project but the public headers: pbxdriver.h and
 * pbxdriver_texts.h, the driver's log texts a host may recognise.
 */

/* Winsock must come before windows.h, which pbxdriver.h includes. */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pbxdriver.h"
#include "pbxdriver_texts.h"

/* ReadByte waits at most this long for a byte. It also bounds how long a
 * stop takes to be noticed while the driver waits for the exchange. */
enum { kReadTimeoutMs = 500 };

/* ------------------------------------------------------------------------
 * The host's state. The driver hands the `host` pointer of the context back
 * as the first argument of every callback; here it points to a Host.
 * --------------------------------------------------------------------- */

typedef enum { kQueued, kInHand, kDone } RequestState;

typedef struct Request {
  int line;            /* line number in the request file */
  char text[64];       /* the line as read, for the results file */
  const char *code;    /* "66" permit, "67" bar */
  char number[17];     /* directory number, 1 to 16 digits */
  char category[9];    /* category, 1 to 8 letters or digits */
  int attempts;        /* failed attempts, as the driver counted them */
  RequestState state;
} Request;

typedef struct Host {
  /* The channel: exactly one of the two is open. */
  HANDLE port;
  SOCKET socket;
  unsigned char input[256]; /* bytes received but not yet handed out */
  int input_count, input_next;
  int channel_lost;         /* the channel broke or was closed */

  FILE *csv;                /* collection: the billing store */

  Request *requests;        /* command: the queue, in file order */
  int request_count;
  int in_hand;              /* index of the delivered request, or -1 */
  char result_code[5];      /* from SetRequestResult, for the request in hand */
  char last_message[256];   /* the driver's last log line about it */
  FILE *results;
} Host;

/* Raised by Ctrl+C (section 6) or a lost channel; read by every callback. */
static volatile LONG stop_flag = 0;

static int StopRaised(void) { return InterlockedCompareExchange(&stop_flag, 0, 0) != 0; }
static void RaiseStop(void) { InterlockedExchange(&stop_flag, 1); }

/* ------------------------------------------------------------------------
 * 1. Output
 *
 * The driver's texts are Windows-1250 bytes. A console shows them right only
 * when they are converted: WriteConsoleW takes UTF-16 directly; when the
 * output is redirected to a file or a pipe, it gets UTF-8. The host's own
 * lines are plain ASCII, which Windows-1250 contains, so everything goes
 * through the same conversion.
 * --------------------------------------------------------------------- */

static void PrintLine(HANDLE out, const char *cp1250) {
  const int length = (int)strlen(cp1250);
  wchar_t *wide = malloc(sizeof(wchar_t) * (size_t)(length + 2));
  char *utf8 = malloc((size_t)length * 3 + 2);
  if (wide == NULL || utf8 == NULL) {
    free(wide);
    free(utf8);
    return;
  }
  /* Every Windows-1250 byte is one UTF-16 unit, and at most 3 UTF-8 bytes. */
  int units = MultiByteToWideChar(1250, 0, cp1250, length, wide, length);
  wide[units++] = L'\n';
  DWORD mode, written;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, wide, (DWORD)units, &written, NULL);
  } else {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8, length * 3 + 2, NULL, NULL);
    WriteFile(out, utf8, (DWORD)bytes, &written, NULL);
  }
  free(wide);
  free(utf8);
}

/* A Timestamp is an OLE Automation date: days since 30 December 1899, the
 * fraction being the time of day. Writes "YYYY-MM-DD" and "HH:MM:SS" (each
 * empty for an invalid value). */
static void FormatTimestamp(const Timestamp *t, char date[11], char time[9]) {
  date[0] = time[0] = '\0';
  if (t->status != 0 || !(t->value > -657434.0 && t->value < 2958466.0)) return;
  long long days = (long long)t->value; /* toward zero, as the format wants */
  double fraction = t->value - (double)days;
  if (fraction < 0) fraction = -fraction; /* before 1899 the time still counts forward */
  long long seconds = (long long)(fraction * 86400.0 + 0.5);
  if (seconds >= 86400) { /* a hair before midnight is the next day */
    seconds -= 86400;
    days += 1;
  }
  /* Days since 1 March of year 0 in the Gregorian calendar, then the
   * well-known era arithmetic (400 years = 146097 days). */
  long long z = days + 693959 - 60;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int day = (int)(doy - (153 * mp + 2) / 5 + 1);
  const int month = (int)(mp < 10 ? mp + 3 : mp - 9);
  const int year = (int)(yoe + era * 400 + (month <= 2));
  snprintf(date, 11, "%04d-%02d-%02d", year % 10000, month, day);
  snprintf(time, 9, "%02d:%02d:%02d", (int)(seconds / 3600), (int)(seconds / 60 % 60),
           (int)(seconds % 60));
}

/* The host's own lines: local time, "winhost:", the text. */
static void HostLine(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  SYSTEMTIME now;
  GetLocalTime(&now);
  char line[600];
  snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u  winhost: %s", now.wYear, now.wMonth,
           now.wDay, now.wHour, now.wMinute, now.wSecond, text);
  PrintLine(GetStdHandle(STD_OUTPUT_HANDLE), line);
}

/* ------------------------------------------------------------------------
 * 2. The channel
 *
 * The driver asks for one byte at a time and expects ReadByte to wait at
 * most a read time-out of the host's choosing. Both channels read as many
 * bytes as are there (up to the buffer) and hand them out one by one.
 * --------------------------------------------------------------------- */

/* COMn: 8 data bits, no parity, one stop bit, no flow control. */
static int OpenComPort(Host *self, int number, int baud) {
  char path[32];
  snprintf(path, sizeof path, "\\\\.\\COM%d", number); /* \\.\COM10 and up need the prefix */
  self->port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (self->port == INVALID_HANDLE_VALUE) {
    HostLine("cannot open COM%d (error %lu)", number, GetLastError());
    return -1;
  }
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  GetCommState(self->port, &dcb);
  dcb.BaudRate = (DWORD)baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  /* ReadFile returns once the line has been quiet for 20 ms after a byte
   * (or the buffer is full), and with nothing after kReadTimeoutMs. (The
   * MAXDWORD/MAXDWORD combination, meant to return at the first byte, was
   * seen under Wine to wait the whole constant: every echoed byte cost
   * 500 ms.) */
  COMMTIMEOUTS timeouts;
  memset(&timeouts, 0, sizeof timeouts);
  timeouts.ReadIntervalTimeout = 20;
  timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  timeouts.WriteTotalTimeoutConstant = 5000; /* a stuck port cannot hang a write */
  if (!SetCommState(self->port, &dcb) || !SetCommTimeouts(self->port, &timeouts)) {
    HostLine("cannot set up COM%d (error %lu)", number, GetLastError());
    return -1;
  }
  HostLine("COM%d open, %d baud 8N1", number, baud);
  return 0;
}

/* tcp:HOST:PORT: a raw TCP connection (no telnet negotiation). */
static int OpenTcp(Host *self, const char *host, const char *port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  struct addrinfo hints, *found = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &found) != 0) {
    HostLine("cannot resolve %s (error %d)", host, WSAGetLastError());
    return -1;
  }
  for (struct addrinfo *a = found; a != NULL && self->socket == INVALID_SOCKET; a = a->ai_next) {
    self->socket = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (self->socket != INVALID_SOCKET && connect(self->socket, a->ai_addr, (int)a->ai_addrlen) != 0) {
      closesocket(self->socket);
      self->socket = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (self->socket == INVALID_SOCKET) {
    HostLine("cannot connect to %s:%s (error %d)", host, port, WSAGetLastError());
    return -1;
  }
  /* recv gives up after the read time-out (a DWORD of milliseconds on
   * Windows, not a struct timeval); keep-alive notices a dead peer. */
  DWORD timeout = kReadTimeoutMs;
  BOOL on = TRUE;
  setsockopt(self->socket, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
  setsockopt(self->socket, SOL_SOCKET, SO_KEEPALIVE, (const char *)&on, sizeof on);
  HostLine("connected to %s:%s", host, port);
  return 0;
}

/* COMn or tcp:HOST:PORT. */
static int OpenChannel(Host *self, const char *channel, int baud) {
  if (_strnicmp(channel, "COM", 3) == 0) {
    const int number = atoi(channel + 3);
    if (number >= 1 && number <= 255) return OpenComPort(self, number, baud);
  } else if (strncmp(channel, "tcp:", 4) == 0) {
    char host[256];
    const char *colon = strrchr(channel + 4, ':');
    const size_t length = colon != NULL ? (size_t)(colon - (channel + 4)) : 0;
    if (length > 0 && length < sizeof host && colon[1] != '\0') {
      memcpy(host, channel + 4, length);
      host[length] = '\0';
      return OpenTcp(self, host, colon + 1);
    }
  }
  fprintf(stderr, "winhost: bad channel \"%s\": COMn or tcp:HOST:PORT\n", channel);
  return -1;
}

static void CloseChannel(Host *self) {
  if (self->port != INVALID_HANDLE_VALUE) CloseHandle(self->port);
  if (self->socket != INVALID_SOCKET) {
    closesocket(self->socket);
    WSACleanup();
  }
}

/* Fills the input buffer: the number of bytes read, 0 after the read
 * time-out, -1 when the channel broke or the other end closed it. */
static int FillInput(Host *self) {
  if (self->socket != INVALID_SOCKET) {
    const int n = recv(self->socket, (char *)self->input, (int)sizeof self->input, 0);
    if (n > 0) return n;
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT) return 0;
    HostLine(n == 0 ? "the exchange closed the connection" : "connection lost (error %d)",
             WSAGetLastError());
    return -1;
  }
  DWORD n = 0;
  if (ReadFile(self->port, self->input, (DWORD)sizeof self->input, &n, NULL)) return (int)n;
  HostLine("serial port read failed (error %lu)", GetLastError());
  return -1;
}

/* Sends every byte, in order. */
static void SendAll(Host *self, const unsigned char *bytes, int length) {
  while (length > 0 && !self->channel_lost) {
    int sent = -1;
    if (self->socket != INVALID_SOCKET) {
      sent = send(self->socket, (const char *)bytes, length, 0);
    } else {
      DWORD n = 0;
      if (WriteFile(self->port, bytes, (DWORD)length, &n, NULL)) sent = (int)n;
    }
    if (sent <= 0) {
      HostLine("write to the exchange failed");
      return;
    }
    bytes += sent;
    length -= sent;
  }
}

/* ------------------------------------------------------------------------
 * 3. The billing store: a CSV file, one line per outgoing call
 * --------------------------------------------------------------------- */

static FILE *OpenCsv(const char *path) {
  FILE *csv = fopen(path, "ab");
  if (csv == NULL) {
    fprintf(stderr, "winhost: cannot open %s\n", path);
    return NULL;
  }
  fseek(csv, 0, SEEK_END);
  if (ftell(csv) == 0) {
    fputs("start_date,start_time,duration_seconds,extension,dialled_number,pulses\r\n", csv);
    fflush(csv);
  }
  return csv;
}

/* A text field: UTF-8, in double quotes when it holds a comma, a quote or a
 * line end (quotes doubled). A field a spreadsheet would take for a formula
 * (=, +, -, @, a tab or CR first; only line noise makes such an extension or
 * number) gets a leading apostrophe, which a spreadsheet shows as text. */
static void PutCsvText(FILE *csv, const char *cp1250) {
  wchar_t wide[64];
  char utf8[193];
  utf8[0] = '\'';
  char *const text = utf8 + 1;
  const int units = MultiByteToWideChar(1250, 0, cp1250, -1, wide, 64);
  if (units == 0 || WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof utf8 - 1, NULL, NULL) == 0) {
    text[0] = '\0'; /* longer than any field of a call record */
  }
  const char *field = text[0] != '\0' && strchr("=+-@\t\r", text[0]) != NULL ? utf8 : text;
  if (strpbrk(field, ",\"\r\n") == NULL) {
    fputs(field, csv);
    return;
  }
  fputc('"', csv);
  for (const char *c = field; *c != '\0'; ++c) {
    if (*c == '"') fputc('"', csv);
    fputc(*c, csv);
  }
  fputc('"', csv);
}

/* ------------------------------------------------------------------------
 * 4. The request queue: `permit|bar NUMBER CATEGORY` lines, and their
 *    outcomes in REQUESTFILE.results, one line per request line
 * --------------------------------------------------------------------- */

static int AllOf(const char *text, size_t max_length, int (*allowed)(int)) {
  const size_t length = strlen(text);
  if (length == 0 || length > max_length) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (!allowed((unsigned char)text[i])) return 0;
  }
  return 1;
}

static int IsDigit(int c) { return c >= '0' && c <= '9'; }
static int IsLetterOrDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* Checked here, because the texts go into a command line to the exchange:
 * only digits and letters, nothing that could end or extend the command. */
static const char *ParseRequest(const char *line, Request *request) {
  char action[16], number[32], category[32], extra[2];
  if (sscanf(line, "%15s %31s %31s %1s", action, number, category, extra) != 3) {
    return "expected: permit|bar NUMBER CATEGORY";
  }
  if (strcmp(action, "permit") == 0) {
    request->code = "66";
  } else if (strcmp(action, "bar") == 0) {
    request->code = "67";
  } else {
    return "the action is permit or bar";
  }
  if (!AllOf(number, 16, IsDigit)) return "the number is 1 to 16 digits";
  if (!AllOf(category, 8, IsLetterOrDigit)) return "the category is 1 to 8 letters or digits";
  strcpy(request->number, number);
  strcpy(request->category, category);
  return NULL;
}

/* Longest request line: a longer one is refused whole, never cut into two. */
enum { kRequestLineMax = 255 };

/* Reads one line of the request file (opened in binary mode, so that a
 * Ctrl+Z or a NUL inside is read as a byte, not as the end) into
 * `line` without its LF or CR LF: at most kRequestLineMax bytes, the rest
 * of a longer line read and dropped. Returns the line's length in the file,
 * or -1 at the end of the file. */
static long ReadRequestLine(FILE *in, char line[kRequestLineMax + 1]) {
  long length = 0;
  int c, carriage_return = 0;
  while ((c = getc(in)) != EOF && c != '\n') {
    if (carriage_return) { /* a CR not followed by LF is a byte of the line */
      if (length < kRequestLineMax) line[length] = '\r';
      ++length;
    }
    carriage_return = c == '\r';
    if (carriage_return) continue;
    if (length < kRequestLineMax) line[length] = (char)c;
    ++length;
  }
  if (c == EOF && length == 0 && !carriage_return) return -1;
  line[length < kRequestLineMax ? length : kRequestLineMax] = '\0';
  return length;
}

/* The line as the results file shows it: a NUL as \0, cut to fit with
 * "..." at the end. */
static void ShowLine(const char *line, size_t length, char text[64]) {
  char shown[2 * kRequestLineMax + 1];
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\0') {
      shown[n++] = '\\';
      shown[n++] = '0';
    } else {
      shown[n++] = line[i];
    }
  }
  shown[n] = '\0';
  if (n > 63) strcpy(shown + 60, "...");
  strcpy(text, shown);
}

static void WriteResult(Host *self, const Request *request, const char *outcome) {
  fprintf(self->results, "%d: %s -> %s\r\n", request->line, request->text, outcome);
  fflush(self->results);
}

/* Reads the request file; a bad line gets its result at once and is not
 * queued, and the lines after it are read on. Returns -1 when a file
 * cannot be opened. */
static int LoadRequests(Host *self, const char *path) {
  char results_path[MAX_PATH];
  snprintf(results_path, sizeof results_path, "%s.results", path);
  FILE *in = fopen(path, "rb");
  self->results = fopen(results_path, "wb");
  if (in == NULL || self->results == NULL) {
    fprintf(stderr, "winhost: cannot read %s or write %s\n", path, results_path);
    if (in != NULL) fclose(in);
    return -1;
  }
  char line[kRequestLineMax + 1];
  long length;
  for (int number = 1; (length = ReadRequestLine(in, line)) >= 0; ++number) {
    const size_t kept = length < kRequestLineMax ? (size_t)length : kRequestLineMax;
    const int has_nul = strlen(line) < kept;
    if (length <= kRequestLineMax && !has_nul && strspn(line, " \t") == kept) continue; /* blank */
    Request *grown = realloc(self->requests, sizeof(Request) * (size_t)(self->request_count + 1));
    if (grown == NULL) {
      fprintf(stderr, "winhost: out of memory reading %s\n", path);
      fclose(in);
      return -1;
    }
    self->requests = grown;
    Request *r = &self->requests[self->request_count];
    memset(r, 0, sizeof *r);
    r->line = number;
    ShowLine(line, kept, r->text);
    const char *error = length > kRequestLineMax
                            ? "the line is longer than 255 bytes; none of it is sent"
                        : has_nul ? "the line holds a NUL byte; none of it is sent"
                                  : ParseRequest(line, r);
    if (error != NULL) {
      WriteResult(self, r, error);
      continue;
    }
    r->state = kQueued;
    ++self->request_count;
  }
  fclose(in);
  HostLine("%d requests read from %s; results go to %s", self->request_count, path, results_path);
  return 0;
}

/* The outcome of a finished request. The driver finishes a change the
 * exchange carried out and one it refused alike, with no result code; only
 * its log line tells them apart (pbxdriver_texts.h). */
static const char *Outcome(const Host *self) {
  if (strcmp(self->result_code, PBX_RESULT_GIVEN_UP) == 0) return "given up (0001)";
  if (strcmp(self->result_code, PBX_RESULT_UNKNOWN_CODE) == 0) return "unknown code (0003)";
  if (strcmp(self->last_message, PBX_TEXT_REFUSED) == 0) return "refused";
  if (strcmp(self->last_message, PBX_TEXT_EXECUTED) == 0) return "executed";
  return "finished";
}

/* ------------------------------------------------------------------------
 * 5. The callbacks
 *
 * Every one is PBX_CALLBACK (__stdcall on 32-bit Windows) and takes exactly
 * the arguments of its typedef in pbxdriver.h, `host` first: a mismatch
 * would corrupt the driver's stack, and assigning the function to the
 * context's field lets the compiler check it. They are all called on the
 * thread that runs Run, one at a time, so they need no locks among
 * themselves; only the stop flag is shared with another thread.
 * Pointers the driver passes are valid only during the call.
 * --------------------------------------------------------------------- */

/* The sign-on texts come from the environment, never from the command line
 * (which other users can see) and never into the log. */
static void CopySignOnText(const char *variable, char *buffer, int capacity) {
  const char *text = getenv(variable);
  if (capacity >= 0) snprintf(buffer, (size_t)capacity + 1, "%s", text != NULL ? text : "");
}

/* Checked before the run: the driver sends a text as it stands, ended by
 * ";" and CR, so a ";" or a control byte inside would break the sign-on. */
static int SignOnTextUsable(const char *variable) {
  const char *text = getenv(variable);
  if (text == NULL) return 1;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7e || *c == ';') return 0;
  }
  return strlen(text) <= 255;
}

static void PBX_CALLBACK GetSignOnText1(void *host, char *buffer, int capacity) {
  (void)host;
  CopySignOnText("WINHOST_SIGNON1", buffer, capacity);
}

static void PBX_CALLBACK GetSignOnText2(void *host, char *buffer, int capacity) {
  (void)host;
  CopySignOnText("WINHOST_SIGNON2", buffer, capacity);
}

/* 0: a request delivered; positive: every line is done, end the loop. */
static int PBX_CALLBACK FetchRequest(void *host, CommandRequest *request) {
  Host *self = host;
  for (int i = 0; i < self->request_count; ++i) {
    Request *r = &self->requests[i];
    if (r->state != kQueued) continue;
    /* The string rule: the record's strings live on the process heap and
     * belong to the driver, which releases them. Assign them only with the
     * header's helpers; never store a literal or a buffer of your own. */
    if (HostStringAssign(&request->code, r->code) != 0 ||
        HostStringAssign(&request->directoryNumber, r->number) != 0 ||
        HostStringAssign(&request->category, r->category) != 0) {
      HostLine("out of memory; line %d stays queued", r->line);
      return -1; /* nothing delivered this time; the driver asks again */
    }
    request->attempts = r->attempts;
    request->active = 1;
    r->state = kInHand;
    self->in_hand = i;
    self->result_code[0] = '\0';
    self->last_message[0] = '\0';
    return 0;
  }
  return 1;
}

static void PBX_CALLBACK RequeueRequest(void *host, CommandRequest *request) {
  Host *self = host;
  if (self->in_hand < 0) return;
  Request *r = &self->requests[self->in_hand];
  r->attempts = request->attempts;
  r->state = kQueued; /* keeps its place: it is the next one sent */
  self->in_hand = -1;
}

static void PBX_CALLBACK SetRequestResult(void *host, const char *resultCode, CommandRequest *request) {
  Host *self = host;
  (void)request;
  snprintf(self->result_code, sizeof self->result_code, "%s", resultCode);
}

static void PBX_CALLBACK FinishRequest(void *host, CommandRequest *request) {
  Host *self = host;
  if (self->in_hand < 0) return;
  Request *r = &self->requests[self->in_hand];
  r->attempts = request->attempts;
  r->state = kDone;
  WriteResult(self, r, Outcome(self));
  self->in_hand = -1;
}

/* Waits at most kReadTimeoutMs. Once the stop is raised, every call says
 * so, as the driver expects. */
static int PBX_CALLBACK ReadByte(void *host, unsigned char *byte) {
  Host *self = host;
  if (StopRaised()) return PBX_READ_STOP;
  if (self->input_next == self->input_count) {
    const int n = FillInput(self);
    if (n < 0) {
      /* A sample's choice: a lost channel ends the run. A production host
       * would reconnect with back-off and answer PBX_READ_TIMEOUT meanwhile. */
      self->channel_lost = 1;
      RaiseStop();
      return PBX_READ_STOP;
    }
    if (n == 0) return StopRaised() ? PBX_READ_STOP : PBX_READ_TIMEOUT;
    self->input_count = n;
    self->input_next = 0;
  }
  *byte = self->input[self->input_next++];
  return PBX_READ_BYTE;
}

static void PBX_CALLBACK WriteBytes(void *host, const unsigned char *bytes, int length) {
  SendAll(host, bytes, length);
}

/* Called very often: only reads the flag. */
static int PBX_CALLBACK StopRequested(void *host) {
  (void)host;
  return StopRaised();
}

/* One outgoing call: one CSV line, flushed to the disk before returning,
 * so that a call the driver handed over survives a crash of the host. */
static void PBX_CALLBACK StoreCallRecord(void *host, int kind, const Timestamp *startDate,
                                          const Timestamp *startTime, const TimeSpan *duration,
                                          const char *extension, int pulses, int zero1, int zero2,
                                          const char *dialledNumber) {
  Host *self = host;
  (void)kind; /* always 105 */
  (void)zero1;
  (void)zero2;
  char date[11], unused[9], ignored[11], time[9];
  FormatTimestamp(startDate, date, unused);   /* the date from the first value */
  FormatTimestamp(startTime, ignored, time);  /* the time of day from the second */
  const double seconds = duration->value * 86400.0;
  const long long whole = (long long)(seconds + (seconds < 0 ? -0.5 : 0.5));
  fprintf(self->csv, "%s,%s,%lld,", date, time, whole);
  PutCsvText(self->csv, extension);
  fputc(',', self->csv);
  PutCsvText(self->csv, dialledNumber);
  fprintf(self->csv, ",%d\r\n", pulses);
  if (fflush(self->csv) != 0 || _commit(_fileno(self->csv)) != 0) {
    /* Never lose a call: if the file failed, the log keeps it whole. */
    HostLine("CSV write failed; call not stored: %s %s, %lld s, extension %s, dialled %s, %d pulses",
             date, time, whole, extension, dialledNumber, pulses);
  }
}

/* One driver log line: its own time, then the text (Windows-1250). */
static void PBX_CALLBACK Log(void *host, const Timestamp *time, const char *text) {
  Host *self = host;
  char date[11], clock[9], line[1100];
  FormatTimestamp(time, date, clock);
  snprintf(line, sizeof line, "%s %s  %s", date, clock, text);
  PrintLine(GetStdHandle(STD_OUTPUT_HANDLE), line);
  if (self->in_hand >= 0) snprintf(self->last_message, sizeof self->last_message, "%s", text);
}

/* The driver tells when it watches a sent request; a host with a user
 * interface could show it. This one does not need it. */
static void PBX_CALLBACK SetWaiting(void *host, int waiting) {
  (void)host;
  (void)waiting;
}

/* ------------------------------------------------------------------------
 * 6. The stop
 *
 * Windows calls this handler on a thread of its own. It only raises the
 * flag; the driver sees it at its next StopRequested or ReadByte (within
 * kReadTimeoutMs) and returns from Run. Closing the console window gives
 * the process a few seconds, so the handler waits there for the run thread.
 * --------------------------------------------------------------------- */

static HANDLE run_thread = NULL;

static BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  RaiseStop();
  if (event == CTRL_CLOSE_EVENT && run_thread != NULL) WaitForSingleObject(run_thread, 4000);
  return TRUE;
}

/* ------------------------------------------------------------------------
 * 7. Loading the driver and running it
 * --------------------------------------------------------------------- */

/* pbxdriver.dll is loaded from the directory of this executable by its full
 * path, never through the search path (where another DLL of that name
 * could be found first). */
static RunFn LoadDriver(void) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
  char *slash = length > 0 && length < MAX_PATH ? strrchr(path, '\\') : NULL;
  if (slash == NULL || (size_t)(slash - path) + sizeof "\\pbxdriver.dll" > sizeof path) return NULL;
  strcpy(slash, "\\pbxdriver.dll");
  HMODULE module = LoadLibraryA(path);
  if (module == NULL) {
    fprintf(stderr, "winhost: cannot load %s (error %lu)\n", path, GetLastError());
    return NULL;
  }
  /* GetProcAddress returns a generic function pointer (FARPROC). Casting
   * it through void (*)(void) tells the compiler the cast is meant. */
  RunFn run = (RunFn)(void (*)(void))GetProcAddress(module, "Run");
  if (run == NULL) fprintf(stderr, "winhost: %s has no export Run\n", path);
  return run;
}

/* Every callback must be filled: the driver calls them without checking.
 * The reserved bytes stay zero. */
static void FillContext(DriverContext *context, Host *self) {
  context->host = self;
  context->GetSignOnText1 = GetSignOnText1;
  context->GetSignOnText2 = GetSignOnText2;
  context->FetchRequest = FetchRequest;
  context->RequeueRequest = RequeueRequest;
  context->FinishRequest = FinishRequest;
  context->SetRequestResult = SetRequestResult;
  context->ReadByte = ReadByte;
  context->WriteBytes = WriteBytes;
  context->StopRequested = StopRequested;
  context->StoreCallRecord = StoreCallRecord;
  context->Log = Log;
  context->SetWaiting = SetWaiting;
}

typedef struct RunJob {
  RunFn run;
  DriverContext *context;
} RunJob;

/* Run blocks until the work ends, so it gets a thread of its own; main
 * stays free to wait and the console handler to raise the stop. (With the
 * C runtime in a DLL, as here and with MSVC's /MD, CreateThread is fine.) */
static DWORD WINAPI RunThread(LPVOID parameter) {
  const RunJob *job = parameter;
  job->run(job->context); /* always returns 0 */
  return 0;
}

typedef struct Options {
  int command_mode;
  const char *channel, *file;
  int baud, echo, max_retries, response_timeout;
} Options;

static int ParseOptions(int argc, char **argv, Options *o) {
  if (argc < 4) return -1;
  if (strcmp(argv[1], "collect") != 0 && strcmp(argv[1], "command") != 0) return -1;
  o->command_mode = strcmp(argv[1], "command") == 0;
  o->channel = argv[2];
  o->file = argv[3];
  o->baud = 9600;
  o->max_retries = 3;
  o->response_timeout = 30;
  for (int i = 4; i < argc; ++i) {
    int *value = NULL;
    if (strcmp(argv[i], "--echo") == 0) {
      o->echo = 1;
      continue;
    }
    if (strcmp(argv[i], "--baud") == 0) value = &o->baud;
    if (strcmp(argv[i], "--max-retries") == 0) value = &o->max_retries;
    if (strcmp(argv[i], "--response-timeout") == 0) value = &o->response_timeout;
    if (value == NULL || i + 1 == argc) return -1;
    char *end;
    const long number = strtol(argv[++i], &end, 10);
    if (*end != '\0' || number < 0 || number > 1000000) return -1;
    *value = (int)number;
  }
  return 0;
}

static void Usage(void) {
  fputs("usage: winhost collect CHANNEL CSVFILE [--baud N] [--echo]\n"
        "       winhost command CHANNEL REQUESTFILE [--baud N] [--echo]\n"
        "                       [--max-retries N] [--response-timeout S]\n"
        "CHANNEL: COMn or tcp:HOST:PORT. REQUESTFILE: lines `permit|bar NUMBER CATEGORY`;\n"
        "the outcomes go to REQUESTFILE.results. Sign-on texts: WINHOST_SIGNON1/2.\n"
        "Ctrl+C stops.\n",
        stderr);
}

/* Opens the channel and the mode's file; -1 on failure (already reported). */
static int OpenEverything(Host *self, const Options *o) {
  if (!SignOnTextUsable("WINHOST_SIGNON1") || !SignOnTextUsable("WINHOST_SIGNON2")) {
    fputs("winhost: a sign-on text is at most 255 printable ASCII characters, without \";\"\n",
          stderr);
    return -1;
  }
  if (o->command_mode) {
    if (LoadRequests(self, o->file) != 0) return -1;
  } else if ((self->csv = OpenCsv(o->file)) == NULL) {
    return -1;
  }
  return OpenChannel(self, o->channel, o->baud);
}

/* Requests the run left undone get their line in the results file too. */
static void CloseEverything(Host *self) {
  for (int i = 0; i < self->request_count; ++i) {
    if (self->requests[i].state != kDone) WriteResult(self, &self->requests[i], "not done (stopped)");
  }
  if (self->results != NULL) fclose(self->results);
  if (self->csv != NULL) fclose(self->csv);
  free(self->requests);
  CloseChannel(self);
}

int main(int argc, char **argv) {
  Options options;
  memset(&options, 0, sizeof options);
  if (ParseOptions(argc, argv, &options) != 0) {
    Usage();
    return 2;
  }
  Host host;
  memset(&host, 0, sizeof host);
  host.port = INVALID_HANDLE_VALUE;
  host.socket = INVALID_SOCKET;
  host.in_hand = -1;
  RunFn run = LoadDriver();
  if (run == NULL || OpenEverything(&host, &options) != 0) {
    CloseEverything(&host);
    return 2;
  }

  /* The context must stay valid and unchanged for the whole of Run. */
  DriverContext context;
  memset(&context, 0, sizeof context);
  FillContext(&context, &host);
  context.commandMode = options.command_mode;
  context.echoMode = options.echo;
  context.maxRetries = options.max_retries;
  context.responseTimeout = options.response_timeout;

  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  RunJob job;
  job.run = run;
  job.context = &context;
  run_thread = CreateThread(NULL, 0, RunThread, &job, 0, NULL);
  if (run_thread == NULL) {
    CloseEverything(&host);
    return 2;
  }
  HostLine("running (%s); Ctrl+C stops", options.command_mode ? "command mode" : "collecting");
  WaitForSingleObject(run_thread, INFINITE); /* the handle is closed at exit */

  const int lost = host.channel_lost;
  HostLine(lost ? "ended: the channel is gone" : StopRaised() ? "stopped" : "all requests done");
  CloseEverything(&host);
  return lost ? 1 : 0;
}
