#!/usr/bin/env python3
"""Writes the seeds of methods_fuzz into fuzz/methods_fuzz.corpus/.

Each seed is one byte picking the entry point (0 domain_filter_deal,
1 mac_filter_deal, 2 ip_filter_deal, 3 the network manager's dump reply
of ip_filter_dev_get), then blobmsg attributes as they go on the wire
(big-endian), some of them malformed on purpose.

usage: fuzz/methods_fuzz_seeds.py
"""
import os
import shutil
import struct

ARRAY, TABLE, STRING, INT64, INT32 = 1, 2, 3, 4, 5
DOMAIN, MAC, IP, DUMP = 0, 1, 2, 3


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(typ, name, value, len_delta=0):
    """One blobmsg attribute; len_delta makes its length field lie."""
    n = name.encode()
    hdr = pad(struct.pack(">H", len(n)) + n + b"\0")
    length = 4 + len(hdr) + len(value) + len_delta
    return pad(struct.pack(">I", 0x80000000 | typ << 24 | (length & 0xFFFFFF)) + hdr + value)


def s(name, text):
    return attr(STRING, name, text.encode() + b"\0")


def i32(name, v):
    return attr(INT32, name, struct.pack(">i", v))


def arr(name, *elems):
    return attr(ARRAY, name, b"".join(elems))


def tbl(*members, name=""):
    return attr(TABLE, name, b"".join(members))


def raw(*words):
    return b"".join(struct.pack(">I", w) for w in words)


# array elements whose own header lies
BAD_ELEMS = {
    "name-past-end": raw(0x82000008, 0xFFFF0000),
    "len-below-header": raw(0x82000002, 0),
    "name-without-nul": raw(0x82000008, 0x00016162),
}


def act(a, *rest):
    return s("action", a) + b"".join(rest)


def dns(*names):
    return [tbl(s("dns", n)) for n in names]


def macs(*pairs):
    return [tbl(s("mac", m), s("name", n)) for m, n in pairs]


def rule(name, rid, src="192.168.1.10", **extra):
    fields = dict(name=name, src_ip=src, proto="tcp", in_dev="LAN", out_dev="WAN1")
    fields.update({k: v for k, v in extra.items() if isinstance(v, str)})
    ints = dict(enable=1, id=rid, time_mode=0, strategy=0)
    ints.update({k: v for k, v in extra.items() if isinstance(v, int)})
    return b"".join(s(k, v) for k, v in fields.items()) + b"".join(
        i32(k, v) for k, v in ints.items())


WINDOW = dict(time_mode=3, day_flags=62, start_hour=8, start_min=15, end_hour=17, end_min=45)

seeds = {}


def seed(pick, name, body):
    seeds[f"{['domain', 'mac', 'ip', 'dump'][pick]}-{name}"] = bytes([pick]) + body


def list_seeds(pick, add_array, elems, other):
    """The actions and the shapes shared by the three lists."""
    seed(pick, "clean", act("clean"))
    seed(pick, "get", act("get"))
    seed(pick, "get-page", act("get", i32("start", 1), i32("count", 2)))
    seed(pick, "get-huge-count", act("get", i32("count", 0x7FFFFFFF)))
    seed(pick, "get-negative", act("get", i32("start", -5), i32("count", -1)))
    seed(pick, "get-huge-start", act("get", i32("start", 0x7FFFFFFF), i32("count", 1)))
    seed(pick, "del", act("del", arr("del_array", elems[0])))
    seed(pick, "recover", act("recover", arr("recover_array", *elems)))
    seed(pick, "mod", act("mod", arr("old_array", elems[0]), arr("new_array", other)))
    seed(pick, "mod-no-arrays", act("mod"))
    seed(pick, "mod-old-only", act("mod", arr("old_array", elems[0])))
    seed(pick, "mod-new-only", act("mod", arr("new_array", other)))
    seed(pick, "mod-empty-arrays", act("mod", arr("old_array"), arr("new_array")))
    seed(pick, "mod-empty-new", act("mod", arr("old_array", elems[0]), arr("new_array")))
    seed(pick, "mod-to-existing", act("mod", arr("old_array", other), arr("new_array", elems[0])))
    for a in [a for a in [add_array, "del_array", "recover_array", "old_array", "new_array"] if a]:
        action = {"del_array": "del", "recover_array": "recover",
                  "old_array": "mod", "new_array": "mod"}.get(a, "add")
        seed(pick, f"{a}-non-tables",
             act(action, arr(a, s("", "x"), i32("", 5), arr("", elems[0]), elems[0])))
        for bad, b in BAD_ELEMS.items():
            seed(pick, f"{a}-{bad}", act(action, arr(a, elems[0], b)))
    seed(pick, "array-is-a-table", act("add" if add_array else "del",
                                       tbl(elems[0], name=add_array or "del_array")))
    seed(pick, "message-past-end", act("clean") + raw(0x83000100))
    seed(pick, "unknown-action", act("list"))
    seed(pick, "action-as-int", i32("action", 1))


# domain list
d = dns("example.com", "a.example.org", "b.example.net")
seed(DOMAIN, "set-mode", act("set_mode", i32("mode", 1)))
seed(DOMAIN, "add", act("add", arr("dns_array", *d)))
seed(DOMAIN, "add-dash-names", act("add", arr("dns_array", *dns("-exist", "-f", "-!", "-", "--"))))
seed(DOMAIN, "add-odd-names", act("add", arr("dns_array", *dns("", "a b", "x\ny", "'\"", "x" * 300))))
seed(DOMAIN, "add-dns-as-int", act("add", arr("dns_array", tbl(i32("dns", 7)))))
seed(DOMAIN, "set-dns-guard", act("set_dns_guard", i32("dns_guard", 1)))
seed(DOMAIN, "set-dns-guard-off", act("set_dns_guard", i32("dns_guard", 0)))
seed(DOMAIN, "get-match", act("get_match"))
list_seeds(DOMAIN, "dns_array", d, dns("c.example.com")[0])

# MAC list
m = macs(("00:11:22:33:44:55", "phone"), ("aa:bb:cc:dd:ee:ff", "laptop"),
         ("00:11:22:33:44:55", "twin"))
seed(MAC, "set-mode", act("set_mode", i32("mode", 1)))
seed(MAC, "add", act("add", arr("mac_array", *m)))
seed(MAC, "add-dash-names", act("add", arr("mac_array", *macs(("02:00:00:00:00:01", "-exist"),
                                                               ("02:00:00:00:00:02", "-f")))))
seed(MAC, "add-odd", act("add", arr("mac_array", *macs(("zz", "bad"), ("-exist", "x"),
                                                        ("02-00-00-00-00-03", "n" * 200)),
                                     tbl(s("mac", "02:00:00:00:00:04")))))
list_seeds(MAC, "mac_array", m, macs(("02:00:00:00:00:09", "new"))[0])

# IP rules: "add" takes one rule from the top level
seed(IP, "add", act("add", rule("r1", 1)))
seed(IP, "add-ports", act("add", rule("r2", 2, dst_port="80:90", src_port="1024:")))
seed(IP, "add-service-port", act("add", rule("r3", 3, dst_port="http", proto="udp")))
seed(IP, "add-proto-number", act("add", rule("r4", 4, proto="33", dst_port="22")))
seed(IP, "add-window", act("add", rule("r5", 5, src="10.0.0.0/255.0.0.0", **WINDOW)))
seed(IP, "add-range", act("add", rule("r6", 6, src="192.168.1.1-192.168.1.9", dst_ip="-exist")))
seed(IP, "add-dash-name", act("add", rule("-exist", 7)))
seed(IP, "add-missing-fields", act("add", s("name", "r8"), i32("id", 8)))
r = [tbl(rule("r1", 1)), tbl(rule("r2", 2, dst_port="80:90"))]
list_seeds(IP, "", r, tbl(rule("r9", 9, src="9.9.9.9", **WINDOW)))

# dump replies of the network manager
def iface(name, dev=None, typ=STRING):
    m = s("interface", name) if typ == STRING else i32("interface", 1)
    return tbl(m, *( [s("l3_device", dev)] if dev else []))


seed(DUMP, "lan-wan", arr("interface", iface("lan", "br-lan"), iface("wan1", "eth1"),
                          iface("lan2", "br-lan2"), iface("wan9", "eth9")))
seed(DUMP, "empty", arr("interface"))
seed(DUMP, "not-an-array", s("interface", "lan"))
seed(DUMP, "array-of-non-tables", arr("interface", s("", "lan"), i32("", 1), iface("lan")))
seed(DUMP, "interface-as-int", arr("interface", iface("", typ=INT32)))
seed(DUMP, "device-first", arr("interface", tbl(s("l3_device", "eth0"), s("interface", "wan2"))))
seed(DUMP, "no-interface", arr("interface", tbl(s("l3_device", "eth0"), s("up", "1"))))
seed(DUMP, "long-names", arr("interface", iface("lan" + "x" * 100, "d" * 100)))
seed(DUMP, "two-arrays", arr("interface", iface("lan")) + arr("other", iface("wan1")))
for bad, b in BAD_ELEMS.items():
    seed(DUMP, f"element-{bad}", arr("interface", iface("lan"), b))
    seed(DUMP, f"member-{bad}", arr("interface", tbl(s("interface", "lan"), b)))
seed(DUMP, "member-len-past-end",
     arr("interface", tbl(attr(STRING, "interface", b"lan\0", len_delta=64))))

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "methods_fuzz.corpus")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
