#!/bin/sh
# A small payment card as a card program of `tessaron-terminal ctl sam insert
# SLOT ATR-HEX --program`: one command APDU in hex a line on standard input,
# its response in hex a line on standard output. Its answers depend on the
# command, and GENERATE AC on the terminal's data and on whether processing
# options were asked first (TerminalCheck.PaymentCard is the same card in Java).
gpo=0
while read -r apdu; do
  case "$apdu" in
    00A4040007A000000999010100)  # SELECT of its application: the FCI
      echo 6F1A8407A0000009990101A50F500A514D20504159204150508701019000 ;;
    00A40400*)  # any other application: not found
      echo 6A82 ;;
    80A8000002830000)  # GET PROCESSING OPTIONS: AIP and AFL (records 1 and 2 of SFI 1)
      gpo=1
      echo 770A820219809404080102009000 ;;
    00B2010C00)  # READ RECORD 1: the PAN and expiry
      echo 70105A0840000012345678995F24032912319000 ;;
    00B2020C00)  # READ RECORD 2: CDOL1
      echo 700E8C0C9F02069F03069F37049F35019000 ;;
    80AE800011*)  # GENERATE AC: a cryptogram of the amount's last 4 bytes and the unpredictable number
      if [ "$gpo" = 1 ]; then
        data=$(printf %s "$apdu" | cut -c11-44)
        crypt=$(printf %s "$data" | cut -c5-12)$(printf %s "$data" | cut -c25-32)
        echo 77149F2701809F360200019F2608${crypt}9000
      else
        echo 6985
      fi ;;
    *)
      echo 6D00 ;;
  esac
done
