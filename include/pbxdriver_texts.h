/*
 * pbxdriver_texts.h - the driver's log texts that a host may read meaning
 * into, as the Windows-1250 bytes the driver logs.
 *
 * The driver tells some things only in its log: whether the exchange carried
 * out a category change or refused it, and what became of each record line.
 * A host that wants to know compares the driver's Log texts with these (the
 * driver writes them from here, so they cannot drift apart). Each is a
 * string literal: usable in C and C++, as an initializer, with strcmp,
 * strncmp or strstr; the readable text is in the comment beside it. Pieces
 * are split after each \x escape so that no following letter is read as a
 * hex digit.
 *
 * Record lines, in the order the driver logs them:
 *   - a full record line: PBX_TEXT_FULL_RECORD, the line, then one call
 *     message, which starts with PBX_TEXT_OUTGOING_CALL,
 *     PBX_TEXT_INTERNAL_CALL or PBX_TEXT_WRONG_DATE_CALL and goes on with
 *     the call's fields (an outgoing call's StoreCallRecord follows it);
 *   - a line the read cut off: PBX_TEXT_PARTIAL_LINE, then the line;
 *   - a line too short for a record: the line, then PBX_TEXT_SHORT_LINE.
 *
 * Requests: while one is in hand, the driver's last log line before
 * FinishRequest is PBX_TEXT_EXECUTED or PBX_TEXT_REFUSED for a verdict of
 * the exchange, PBX_TEXT_NOT_SENDABLE (with result PBX_RESULT_UNKNOWN_CODE)
 * for texts it would not send; a request given up is logged with
 * PBX_TEXT_GIVEN_UP_FORMAT after FinishRequest (with result
 * PBX_RESULT_GIVEN_UP).
 *
 * This header is valid C (C11) and C++ and needs no other.
 */
#ifndef PBXDRIVER_TEXTS_H
#define PBXDRIVER_TEXTS_H

/* "Primljen je paket podataka:" */
#define PBX_TEXT_FULL_RECORD "Primljen je paket podataka:"
/* "Primljen je dio paketa podataka:" */
#define PBX_TEXT_PARTIAL_LINE "Primljen je dio paketa podataka:"
/* "Primljeni su podaci premale dužine" */
#define PBX_TEXT_SHORT_LINE "Primljeni su podaci premale du\x9E" "ine"

/* Prefixes of the call messages; the call's fields follow:
 *   outgoing:   "<ext>, pozvano <dialled>, impulsi <n>, početak DD.MM.YYYY. HH:MM"
 *   internal:   "<ext>-<dialled>, impulsi <n>, početak DD.MM.YYYY. HH:MM"
 *   wrong date: "<ext>, pozvano <dialled>, impulsi <n>" */
/* "Primljeno je - razgovor sa broja " */
#define PBX_TEXT_OUTGOING_CALL "Primljeno je - razgovor sa broja "
/* "Primljeno je - interni ili dolazni razgovor " */
#define PBX_TEXT_INTERNAL_CALL "Primljeno je - interni ili dolazni razgovor "
/* "Primljeno je - Razgovor s pogrešnim datumom, sa broja " */
#define PBX_TEXT_WRONG_DATE_CALL "Primljeno je - Razgovor s pogre\x9A" "nim datumom, sa broja "

/* "Promjena kategorije je izvršena" */
#define PBX_TEXT_EXECUTED "Promjena kategorije je izvr\x9A" "ena"
/* "Telefonska centrala nije izvršila promjenu kategorije (nije dozvoljeno)" */
#define PBX_TEXT_REFUSED \
  "Telefonska centrala nije izvr\x9A" "ila promjenu kategorije (nije dozvoljeno)"
/* "Nije poslano: Neispravan broj ili kategorija" */
#define PBX_TEXT_NOT_SENDABLE "Nije poslano: Neispravan broj ili kategorija"
/* "Zahtjev je odbačen nakon %d neuspjelih pokušaja": a printf format, %d
 * being the request's failed attempts. */
#define PBX_TEXT_GIVEN_UP_FORMAT \
  "Zahtjev je odba\xE8" "en nakon %d neuspjelih poku\x9A" "aja"

#endif /* PBXDRIVER_TEXTS_H */
