"""An aiosmtpd SMTP server on loopback that keeps every message it accepts.

    python3 aiosmtpd-keep.py FOLDER PORT

Each message becomes FOLDER/NNNN.eml: a line "MAIL <sender> <parameters>",
a line "RCPT <recipient> ...", then the message's bytes as they arrived
(dot-stuffing removed). Prints "ready" once it listens; runs until killed.
"""
import asyncio
import os
import sys

from aiosmtpd.controller import Controller


class Keep:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        head = "MAIL <%s> %s\nRCPT %s\n" % (
            envelope.mail_from,
            " ".join(envelope.mail_options),
            " ".join("<%s>" % r for r in envelope.rcpt_tos),
        )
        path = os.path.join(self.folder, "%04d.eml" % self.count)
        with open(path + ".part", "wb") as f:
            f.write(head.encode() + (envelope.original_content or b""))
        os.rename(path + ".part", path)
        return "250 2.0.0 kept"


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    controller = Controller(Keep(folder), hostname="127.0.0.1", port=port, decode_data=False)
    controller.start()
    print("ready", flush=True)
    try:
        asyncio.new_event_loop().run_forever()
    finally:
        controller.stop()


main()
