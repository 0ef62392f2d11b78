#!/usr/bin/env bash
# Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/ (checked in;
# run again after changing a seed here). Each seed is one well-formed or nearly well-formed input
# that reaches a different path of its target.
set -euo pipefail
cd "$(dirname "$0")"

# Byte helpers: zeros N, le32 N (little-endian), be32 N (network order), bytes "\xNN..." or text.
zeros() { head -c "$1" /dev/zero; }
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
be32() { printf "\\x$(printf %02x $((($1 >> 24) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $(($1 & 255)))"; }
bytes() { printf "$1"; }
# A 50-byte identifier field.
id() { printf '%s' "$1"; zeros $((50 - ${#1})); }
# The 101-byte client request header: MsgCode, D_ID, O_ID.
request_header() { bytes "\\x$(printf %02x "$1")"; id D1; id O1; }
eyes() { le32 10; le32 20; le32 30; le32 40; }

rm -rf corpus
mkdir -p corpus/request_fields corpus/node_response corpus/hit_text corpus/registry_parser

# ---- request_fields: a client request body, MsgCode first ----
cd corpus/request_fields
{ request_header 120; le32 6; bytes '\xff\xd8\x01\x02\xff\xd9'; } >enroll_jpeg
{ request_header 121; le32 4; bytes 'BM\x00\x00'; } >verify_bitmap
{ request_header 126; eyes; le32 4; bytes '\xff\xd8\x00\x00'; } >enroll_with_eyes
{ request_header 125; le32 4; bytes '\xff\xd8\xff\xd9'; le32 4; bytes 'BM\x00\x00'; } >compare
{ request_header 128; eyes; le32 3; bytes 'BM\x00'; eyes; le32 3; bytes 'BM\x00'; } >compare_with_eyes
{ request_header 133; le32 4; bytes '\xff\xd8\xff\xd9'; zeros 4; bytes 'O1,O2'; } >search_against_list
{ request_header 123; le32 50; bytes '\xff\xd8'; } >search_image_cut_short
request_header 122 >delete
bytes '\x87' >node_status
bytes '\x07\x01\x02' >unknown_kind
cd ../..

# ---- node_response: operation, buffer sizes, then the node's wire bytes ----
# Sizes byte 0x1d: text capacity 1024, error buffer 256 bytes.
response() { bytes "\\x$(printf %02x "$1")"; zeros 137; }
cd corpus/node_response
{ bytes '\x00\x1d'; be32 1; bytes '\xaa'; } >enroll_done
{ bytes '\x00\x1d'; be32 1; bytes '\xb0'; } >enroll_flagged
{ bytes '\x01\x1d'; be32 143; response 171; bytes '\x01'; le32 900; } >verify_match
{ bytes '\x02\x1d'; be32 1; bytes '\xac'; } >delete_done
{ bytes '\x03\x1d'; be32 161; response 173; le32 2; bytes 'A1,B1,87,A2,B2,75,\x00'; } >search_two_hits
{ bytes '\x03\x1d'; be32 142; response 173; le32 300; } >search_hit_count_out_of_range
{ bytes '\x04\x1d'; be32 144; response 174; bytes '12345\x00'; } >how_many
{ bytes '\x05\x1d'; be32 142; response 175; le32 700; } >compare_score
{ bytes '\x06\x1d'; be32 150; response 255; bytes 'node says no'; } >node_error_text
{ bytes '\x07\x1d'; be32 200; response 173; } >answer_cut_short
{ bytes '\x08\x1d'; be32 143; response 173; le32 0; bytes '\x00'; } >search_against_list_no_hits
{ bytes '\x09\x1d'; be32 3; bytes 'abc'; } >read_response_only
{ bytes '\x01\x1d'; be32 4194305; } >announced_too_long
# Two operations on one connection: Enroll then Delete; Search then Search with the first answer
# announcing fewer bytes than the node sent.
{ bytes '\x30\x1d'; be32 1; bytes '\xaa'; be32 1; bytes '\xac'; } >enroll_then_delete
{ bytes '\x43\x1d'; be32 142; response 173; le32 1; bytes 'A1,B1,5,\x00'; } >search_then_leftover
cd ../..

# ---- hit_text: hit count (2 bytes), capacity (1 byte), then the hit text ----
cd corpus/hit_text
{ bytes '\x02\x00\x0a'; bytes 'A1,B1,87,A2,B2,75,'; } >two_hits
{ bytes '\x03\x00\x0a'; bytes ',,A1,,B1, -12,,A2,B2,+7x,A3,B3'; } >separators_and_signs
{ bytes '\x01\x00\x01'; printf 'D%.0s' $(seq 60); bytes ',O1,99999999999,'; } >long_fields
{ bytes '\x09\x00\x02'; bytes 'A1,B1,1,A2,B2,2,A3,B3,3,'; } >more_hits_than_room
cd ../..

# ---- registry_parser: the text of a registry file ----
cd corpus/registry_parser
printf '%s\n' 'REGEDIT4' '' '[HKEY_LOCAL_MACHINE\SOFTWARE\HBX_Z7_Rovuzavevu]' \
  '"Port"=dword:00001c84' '"HitScoreThreshold"=dword:000002bc' '"Name"="a \"quoted\" \\ text"' \
  >settings.reg
printf '%s\n' 'REGEDIT4' '; a comment' '[HKEY_LOCAL_MACHINE\SOFTWARE\X]' \
  '"Big"=hex(b):01,02,03,04,05,06,07,08' '"Bytes"=hex:0a,0b,\' '  0c' '@="default"' \
  '[HKEY_CURRENT_USER\Other]' '"Ignored"=dword:1' >value_types.reg
printf '%s\n' 'Windows Registry Editor Version 5.00' '[HKEY_LOCAL_MACHINE]' '"A" = "b"' \
  >root_key.reg
printf '%s\n' 'REGEDIT4' '"Outside"=dword:1' >value_outside_key.reg
