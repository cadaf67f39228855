#!/usr/bin/python3
"""Fake of the service's servers for tests: the service locator, the
channel-list server (static, dynamic, subscribed and peer lists), the
sign-in server and the account (plan, check, card, account) server.

Written from the wire formats alone, never from our own client, so that a
misreading on either side shows up as a mismatch. Usage, scenario format and
request log are described in SERVICE_FAKE.md beside this file.

Start:
    /usr/bin/python3 service_fake.py [--scenario FILE] [--log FILE]
        [--host 127.0.0.1] [--http-port 0] [--https-port 0]
        [--control-port 0] [--key HEX64] [--key-n HEX64] [--cert-dir DIR]

Prints, each on its own line and flushed, before serving:
    HTTP <port>
    HTTPS <port>
    CONTROL <port>
    CERT <path of the self-signed PEM certificate of the HTTPS port>
Runs until standard input reaches end of file, SIGTERM or SIGINT. SIGHUP
re-reads the scenario file.
"""

import argparse
import atexit
import copy
import gzip
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The program's built-in key text; tests that change [keys] program_key pass
# the same value with --key.
DEFAULT_KEY = "3B9E07C4A1D6F2805E7B1C93D4A60F2B8C15E9D7A3046B2F1E8D5C0A79B3E6F4"

# The program's built-in account key (the key manager's tag 'N'); tests that
# change it pass the same value with --key-n.
DEFAULT_KEY_N = "69437FF37CEDD4AA711CF74FDA65956F284CA7DFD65875C98BAECBE7C97DAB42"

DEFAULT_PATHS = {"locator": "/svc/sl", "static": "/list/all", "dynamic": "/list/live",
                 "users": "/users", "transfer": "/svc/ssb/TransferServlet",
                 "down": "/dl/TransferServlet", "ad": "/dl/co/TransferServlet", "files": "/files/"}

# The client's receive buffer is 512 KB and keeps at most one byte less.
RECEIVE_BUFFER = 512 * 1024

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           503: "Service Unavailable"}

# Request roots and the list path each one belongs on.
ROOT_ROUTE = {
    "X_GET_CHANNEL_LIST": ("static", "static"),
    "X_GET_CHANNEL_DYNAMIC_LIST": ("dynamic", "dynamic"),
    "X_GET_SUBSCRIBED_CHANNELS": ("subscribed", "static"),
    "X_GET_PEER_LIST": ("peers", "static"),
}

# Answer knobs that every route section and every port section may carry.
MODIFIER_KEYS = ("status", "fault", "gzip", "oversize", "delay_ms", "body_text", "body_hex",
                 "headers", "chunked", "dribble")


# ---------------------------------------------------------------- helpers
def xml_escape(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def aes_encrypt(key, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return enc.update(padded) + enc.finalize()


def aes_decrypt(key, data):
    """Deciphered bytes, or raises ValueError naming what was wrong."""
    if len(data) == 0 or len(data) % 16:
        raise ValueError("ciphertext length %d is not a positive multiple of 16" % len(data))
    dec = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise ValueError("bad block padding after deciphering (wrong key or mode?)")


def form_encode(data):
    """The client's form encoding: letters and digits kept, blank to '+',
    every other byte as '%' and two lower-case hex digits."""
    out = []
    for b in data:
        c = chr(b)
        if ("a" <= c <= "z") or ("A" <= c <= "Z") or ("0" <= c <= "9"):
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02x" % b)
    return "".join(out)


def form_decode(text):
    """(bytes, problem or None): '+' is a blank, '%xx' a byte."""
    out = bytearray()
    problem = None
    i = 0
    raw = text.encode("latin-1", "replace")
    while i < len(raw):
        b = raw[i]
        if b == ord("+"):
            out.append(0x20)
            i += 1
        elif b == ord("%"):
            pair = raw[i + 1:i + 3]
            if len(pair) == 2 and all(chr(x) in "0123456789abcdefABCDEF" for x in pair):
                out.append(int(pair, 16))
                i += 3
            else:
                problem = problem or "bad percent escape at offset %d" % i
                out.append(b)
                i += 1
        else:
            out.append(b)
            i += 1
    return bytes(out), problem


def ip_number(value):
    """An IPv4 address as one number, first dotted part most significant."""
    if isinstance(value, int):
        return value
    if isinstance(value, str) and value.isdigit():
        return int(value)
    parts = [int(p) for p in str(value).split(".")]
    if len(parts) != 4 or any(p < 0 or p > 255 for p in parts):
        raise ValueError("not a dotted IPv4 address: %r" % value)
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]


def apply_turn(section, count):
    """The section as it answers its count-th request (0-based): 'turns' is a
    list of overrides taken one per request, the last one repeating."""
    if not isinstance(section, dict):
        return {}
    eff = {k: v for k, v in section.items() if k != "turns"}
    turns = section.get("turns")
    if turns:
        turn = turns[min(count, len(turns) - 1)]
        eff.update(turn or {})
        eff["_turn"] = min(count, len(turns) - 1)
    return eff


# ------------------------------------------------------------ request texts
# Exact layouts the client is expected to send, by root.
LOCATOR_RE = re.compile(
    r'^<X_GET_SERVICE_LOCATION event="getServiceLocation" docver="2\.0">'
    r'<APP name="([^"]*)" ver="([^"]*)"></APP><AFF>(-?\d+)</AFF></X_GET_SERVICE_LOCATION>$',
    re.S)
LOCALE_RE = r'(<LOCALE><COUNTRY>(.*?)</COUNTRY></LOCALE>)?'
STATIC_RE = re.compile(
    r'^<X_GET_CHANNEL_LIST peer_id=" " version="([^"]*)" language="([^"]*)" class="1" '
    r'event="getChannelList" docver="3\.1"><APP>(.*?)</APP><APPVER>(.*?)</APPVER>'
    r'<AFF>(-?\d+)</AFF>' + LOCALE_RE + r' (.*)</X_GET_CHANNEL_LIST>$', re.S)
FILLER_RE = re.compile(
    r'^\s*<FULL_USER_ID>(.*?)</FULL_USER_ID>\s*<USERNAME>(.*?)</USERNAME>\s*'
    r'<PASSWORD>(.*?)</PASSWORD>\s*$', re.S)
DYNAMIC_RE = re.compile(
    r'^<X_GET_CHANNEL_DYNAMIC_LIST event="getChannelDynamicList" version="0" docver="3\.1">'
    r'<APP>(.*?)</APP><APPVER>(.*?)</APPVER><AFF>(-?\d+)</AFF> ' + LOCALE_RE +
    r'</X_GET_CHANNEL_DYNAMIC_LIST>$', re.S)
SUBSCRIBED_RE = re.compile(
    r'^<X_GET_SUBSCRIBED_CHANNELS event="getSubscribedChannels" docver="2\.0"> '
    r'<USERID>(.*?)</USERID><AFF>(-?\d+)</AFF></X_GET_SUBSCRIBED_CHANNELS>$', re.S)
PEERS_RE = re.compile(
    r'^<X_GET_PEER_LIST event="getPeerServiceList" docver="2\.0"><APP>(.*?)</APP>'
    r'<APPVER>(.*?)</APPVER><AFF>(-?\d+)</AFF></X_GET_PEER_LIST>$', re.S)


# File lists ("Down Service") and ad lists ("AD Service").
DOWN_RE = re.compile(
    r'^<X_GET_DOWNLOAD_FILE_LIST docver="2\.0" timestamp="(-?\d+)"><APP>(.*?)</APP>'
    r'<APPVER>(.*?)</APPVER><LOCALE><COUNTRY>(.*?)</COUNTRY></LOCALE><AFF>(-?\d+)</AFF>'
    r'<FILE_TYPE>(CHANNEL_PICTURE|CHANNEL_LOGO|OTHER)</FILE_TYPE><IP_ADDR></IP_ADDR>'
    r'<USER_PROFILE_CODE></USER_PROFILE_CODE></X_GET_DOWNLOAD_FILE_LIST>$', re.S)
AD_VERSION_RE = re.compile(
    r'^<X_GET_AD_VERSION_LIST docver="1\.2" version="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"> '
    r'<APP>(.*?)</APP> <APPVER>(.*?)</APPVER> <LOCALE> <COUNTRY>(.*?)</COUNTRY> <S>(.*?)</S> '
    r'<C>(.*?)</C> </LOCALE> <AFF>(-?\d+)</AFF> </X_GET_AD_VERSION_LIST>$', re.S)
AD_INFO_RE = re.compile(
    r'^<X_GET_AD_INFO_LIST docver="1\.2"> <AFF>(-?\d+)</AFF>((?:<AD ID="\d+" V="0" />)+)'
    r'</X_GET_AD_INFO_LIST>$', re.S)
AD_INFO_ITEM_RE = re.compile(r'<AD ID="(\d+)" V="0" />')
TMP_VERSION_RE = re.compile(
    r'^<X_GET_AD_TMP_VERSION_LIST docver="1\.2" version="(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"> '
    r'<APP>(.*?)</APP> <APPVER>(.*?)</APPVER> <LOCALE> <COUNTRY>(.*?)</COUNTRY> </LOCALE> '
    r'<AFF>(-?\d+)</AFF> </X_GET_AD_TMP_VERSION_LIST>$', re.S)
TMP_INFO_RE = re.compile(
    r'^<X_GET_AD_TMP_INFO_LIST docver="1\.2"> <AFF>(-?\d+)</AFF>'
    r'((?:<AD_TMP ID="\d+" version="\d+"/>)*)</X_GET_AD_TMP_INFO_LIST>$', re.S)
TMP_INFO_ITEM_RE = re.compile(r'<AD_TMP ID="(\d+)" version="(\d+)"/>')
AD_ROOTS = {"X_GET_AD_VERSION_LIST": "ad_versions", "X_GET_AD_INFO_LIST": "ad_info",
            "X_GET_AD_TMP_VERSION_LIST": "tmp_versions", "X_GET_AD_TMP_INFO_LIST": "tmp_info"}
# Children of an AD of the information list, in the order they are written.
AD_INFO_FIELDS = ["FV", "S", "FT", "C", "RL", "AV", "AT", "UT", "DF", "CH", "MX", "G", "LT", "L",
                  "DU", "PDU", "W", "TID", "AFT", "CMD", "AG", "GR", "SOC"]


def file_bytes(spec):
    """The bytes a file route serves: text, hex, or `size` bytes of a
    pattern that depends on `seed` (so two files differ)."""
    if "text" in spec:
        return str(spec["text"]).encode("utf-8")
    if "hex" in spec:
        return bytes.fromhex(spec["hex"])
    size = int(spec.get("size", 0))
    seed = int(spec.get("seed", 1))
    out = bytearray(size)
    x = seed & 0xFFFFFFFF or 1
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


# Sign-in: the XML follows "xmltext=" raw; only the characters that form
# decoding would change are percent-escaped inside the values.
LOGIN_RE = re.compile(
    r'^<X_RD_LOGIN event="rdLoginRequest" docver="2\.0">\t{6}  '
    r'<USERNAME>([^<]*)</USERNAME><PASSWORD>([^<]*)</PASSWORD><AFF>(-?\d+)</AFF>'
    r'</X_RD_LOGIN>\Z', re.S)
LOGIN_BODY_LIMIT = 499
LOGIN_ESCAPES = {"%": "%25", "+": "%2B", "&": "%26"}

# Account requests: opening tag, element names in order, and the elements
# that must not be empty (the client refuses to send without them).
ACCOUNT_SEP = "\t" * 8 + "   "
ACCOUNT_REQUESTS = {
    "X_SSB_FIND_PLAN": ('<X_SSB_FIND_PLAN event="findPlan" docver="1.0" affid="%s">',
                        ["ITEM_CODE", "ITEM_ID", "MODE"], []),
    "X_SSB_CHECK": ('<X_SSB_CHECK event="check" docver="1.0" affid="%s">',
                    ["USER_ID", "ITEM_CODE", "ITEM_ID"], []),
    "X_GET_CC": ('<X_GET_CC event="getCc" docver="1.0" affid="%s">', ["USER_ID"], ["USER_ID"]),
    "X_CREATE_ACCOUNT": ('<X_CREATE_ACCOUNT event="createAccount">',
                         ["USERNAME", "NICKNAME", "PASSWORD", "GENDER", "YEAR_OF_BIRTH",
                          "RECEIVE_MAIL"], ["USERNAME", "NICKNAME"]),
    "X_REGISTER_CC": ('<X_REGISTER_CC event="registerCc" docver="1.0" affid="%s">',
                      ["USER_ID", "FIRST_NAME", "LAST_NAME", "CARD_TYPE", "CARD_NUM", "EXP_YYYY",
                       "EXP_MM", "CVV", "ADDRESS", "COUNTRY", "CITY", "STATE", "ZIPCODE", "PHONE"],
                      ["FIRST_NAME", "LAST_NAME", "CARD_TYPE", "CARD_NUM", "EXP_YYYY", "EXP_MM",
                       "CVV", "ADDRESS", "COUNTRY", "CITY", "STATE", "ZIPCODE"]),
    "X_SSB_SUBSCRIBE": ('<X_SSB_SUBSCRIBE event="subscribe" docver="1.0" affid="%s">',
                        ["USER_ID", "ASSET_ID", "PLAN_ID"], ["USER_ID", "ASSET_ID", "PLAN_ID"]),
}
# Values fixed by the request kind, and values that must be numbers.
ACCOUNT_FIXED = {("X_SSB_FIND_PLAN", "ITEM_CODE"): "CH", ("X_SSB_FIND_PLAN", "MODE"): "1",
                 ("X_SSB_CHECK", "ITEM_CODE"): "CH"}
ACCOUNT_DECIMAL = {("X_SSB_FIND_PLAN", "ITEM_ID"), ("X_SSB_CHECK", "ITEM_ID"),
                   ("X_CREATE_ACCOUNT", "GENDER")}


def account_request_re(root):
    opening, names, _ = ACCOUNT_REQUESTS[root]
    pattern = "^" + re.escape(opening).replace(re.escape("%s"), r"(-?\d+)")
    for name in names:
        pattern += re.escape(ACCOUNT_SEP) + "<%s>([^<]*)</%s>" % (name, name)
    pattern += re.escape(ACCOUNT_SEP) + "</%s>\\Z" % root
    return re.compile(pattern, re.S)


ACCOUNT_RES = {root: account_request_re(root) for root in ACCOUNT_REQUESTS}


def split_form(text):
    """The fields of an application/x-www-form-urlencoded body as a server
    reads them: [(name, value bytes)], plus the first bad escape met."""
    fields = []
    problem = None
    for part in text.split("&"):
        name, _, value = part.partition("=")
        n, p1 = form_decode(name)
        v, p2 = form_decode(value)
        problem = problem or p1 or p2
        fields.append((n.decode("latin-1"), v))
    return fields, problem


def xml_text_of(fragment):
    """The text of an element's escaped content, or None when it is not
    well-formed."""
    try:
        return ET.fromstring("<v>%s</v>" % fragment).text or ""
    except ET.ParseError:
        return None


def loose_fields(text):
    """Fields of a request that does not have the expected layout, read as XML
    where possible so the log still tells what arrived."""
    fields = {}
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        fields["xml_error"] = str(e)
        return fields
    fields["root"] = root.tag
    fields["attributes"] = dict(root.attrib)
    for child in root:
        if len(child):
            fields[child.tag] = {g.tag: (g.text or "") for g in child}
        else:
            fields[child.tag] = child.text if child.text is not None else dict(child.attrib)
    return fields


def root_name(text):
    m = re.match(r'\s*<([A-Za-z_][\w.-]*)', text)
    return m.group(1) if m else ""


def check_locale(fields, problems, locale_elem, country):
    if locale_elem:
        fields["country"] = country
        if len(locale_elem) > 63:
            problems.append("locale element is %d characters, above 63" % len(locale_elem))
        if country == "":
            problems.append("locale element with an empty country")


def parse_list_request(root, text, problems):
    """Decoded fields of one channel-list request; problems are appended."""
    fields = {"root": root}
    if len(text) > 511:
        problems.append("request text is %d characters, above 511" % len(text))
    if root == "X_GET_CHANNEL_LIST":
        m = STATIC_RE.match(text)
        if m:
            fields.update(version=m.group(1), language=m.group(2), app=m.group(3),
                          appver=m.group(4), aff=int(m.group(5)))
            check_locale(fields, problems, m.group(6), m.group(7))
            f = FILLER_RE.match(m.group(8))
            if not f:
                problems.append("filler elements FULL_USER_ID, USERNAME, PASSWORD not as expected")
            else:
                fields["fillers"] = [f.group(1), f.group(2), f.group(3)]
                for name, value in zip(("FULL_USER_ID", "USERNAME", "PASSWORD"), fields["fillers"]):
                    if len(value) != 2:
                        problems.append("%s holds %r, not two letters" % (name, value))
            return fields
    elif root == "X_GET_CHANNEL_DYNAMIC_LIST":
        m = DYNAMIC_RE.match(text)
        if m:
            fields.update(app=m.group(1), appver=m.group(2), aff=int(m.group(3)))
            check_locale(fields, problems, m.group(4), m.group(5))
            return fields
    elif root == "X_GET_SUBSCRIBED_CHANNELS":
        m = SUBSCRIBED_RE.match(text)
        if m:
            fields.update(userid=m.group(1), aff=int(m.group(2)))
            return fields
    elif root == "X_GET_PEER_LIST":
        m = PEERS_RE.match(text)
        if m:
            fields.update(app=m.group(1), appver=m.group(2), aff=int(m.group(3)))
            return fields
    else:
        problems.append("unknown request root %r" % root)
        fields.update(loose_fields(text))
        return fields
    problems.append("%s request text differs from the expected layout" % root)
    loose = loose_fields(text)
    loose.pop("root", None)
    fields["loose"] = loose
    # Still pick the version out so the static list can answer by it.
    if root == "X_GET_CHANNEL_LIST":
        v = re.search(r'\bversion="([^"]*)"', text)
        if v:
            fields["version"] = v.group(1)
    if root == "X_GET_SUBSCRIBED_CHANNELS":
        u = re.search(r'<USERID>(.*?)</USERID>', text, re.S)
        if u:
            fields["userid"] = u.group(1)
    return fields


# ---------------------------------------------------------------- answers
def render_element(tag, attrs=None, text=None, children=None):
    out = "<" + tag
    for k, v in (attrs or {}).items():
        if v is None:
            continue
        out += ' %s="%s"' % (k, xml_escape(v))
    if text is None and not children:
        return out + "/>"
    out += ">"
    if text is not None:
        out += xml_escape(text)
    for c in children or []:
        out += c
    return out + "</%s>" % tag


def render_locator_answer(sec):
    if "xml" in sec:
        return sec["xml"]
    parts = []
    locale = sec.get("locale", {"country": "US"})
    if locale is not None:
        if locale.get("country") is None:
            parts.append("<LOCALE></LOCALE>")
        else:
            parts.append("<LOCALE><COUNTRY>%s</COUNTRY></LOCALE>" % xml_escape(locale["country"]))
    elem = sec.get("endpoint_element", "SERVER")
    for svc in sec.get("services", []):
        inner = []
        for key, tag in (("primary", "PRIMARY"), ("secondary", "SECONDARY")):
            eps = svc.get(key)
            if eps is None:
                continue
            inner.append(render_element(tag, children=[render_element(elem, ep) for ep in eps])
                         if eps else "<%s></%s>" % (tag, tag))
        attrs = {"servicename": svc.get("name")}
        if svc.get("refresh") is not None:
            attrs["refresh"] = svc["refresh"]
        parts.append(render_element("SERVICE", attrs, children=inner) if inner
                     else render_element("SERVICE", attrs))
    parts.append(sec.get("extra_xml", ""))
    return (sec.get("prefix", "") +
            render_element("X_GET_SERVICE_LOCATION_RESPONSE",
                           {"result": sec.get("result", "success")}, children=parts))


def render_child(tag, value):
    """One child element from a scenario value: a scalar is its text, None an
    empty element, a dict {"text": ..., attribute: value, ...}."""
    if isinstance(value, dict):
        attrs = {k: v for k, v in value.items() if k != "text"}
        return render_element(tag, attrs, value.get("text"))
    if value is None:
        return "<%s/>" % tag
    return render_element(tag, None, str(value))


CHANNEL_ATTRS = ("FCHID", "CHID", "AF", "I")


def render_channel(tag, ch):
    attrs = {k: ch[k] for k in CHANNEL_ATTRS if k in ch}
    kids = [render_child(k, v) for k, v in ch.items() if k not in CHANNEL_ATTRS]
    return render_element(tag, attrs, children=kids) if kids else render_element(tag, attrs)


def render_gc(gc):
    if isinstance(gc, dict):
        attrs = {k: v for k, v in gc.items() if k != "id"}
        return render_element("GC", attrs, None if gc.get("id") is None else str(gc["id"]))
    return render_element("GC", None, str(gc))


def render_group(g):
    attrs = {k: g[k] for k in ("N", "ID", "S", "I") if k in g}
    kids = []
    if "children" in g:
        for c in g["children"]:
            if "GC" in c:
                kids.append(render_gc(c["GC"]))
            elif "G" in c:
                kids.append(render_group(c["G"]))
            elif "raw" in c:
                kids.append(c["raw"])
    else:
        kids += [render_gc(c) for c in g.get("GC", [])]
        kids += [render_group(c) for c in g.get("G", [])]
    return render_element("G", attrs, children=kids) if kids else render_element("G", attrs)


def render_static_list(lst):
    """A static-list answer from its scenario form (see SERVICE_FAKE.md)."""
    items = []
    for item in lst.get("items", []):
        if "CH" in item:
            items.append(render_channel("CH", item["CH"]))
        elif "CHS" in item:
            items.append(render_channel("CHS", item["CHS"]))
        elif "G" in item:
            items.append(render_group(item["G"]))
        elif "LOCALE" in item:
            c = item["LOCALE"]
            items.append("<LOCALE/>" if c is None else
                         "<LOCALE><COUNTRY>%s</COUNTRY></LOCALE>" % xml_escape(c))
        elif "raw" in item:
            items.append(item["raw"])
    sep = "\n" if lst.get("pretty") else ""
    attrs = {}
    for k, default in (("result", "success"), ("type", "full"), ("version", None),
                       ("docver", "3.1")):
        v = lst.get(k, default)
        if v is not None:
            attrs[k] = v
    root = lst.get("root", "X_GET_CHANNEL_LIST_RESPONSE")
    body = render_element(root, attrs, children=[sep + i for i in items] + [sep])
    return lst.get("prefix", "") + body


CHILD_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")


def render_node(tag, value):
    """A child element from its scenario form: a scalar is its text, None an
    empty element, a list the element holding one child per entry (named
    without the list's trailing S: ASSETS/ASSET, ERRORS/ERROR), an object
    an element whose upper-case keys are children in the given order, lower-
    case keys attributes, "text" its text and "raw" markup put in as is."""
    if value is None:
        return "<%s/>" % tag
    if isinstance(value, list):
        single = tag[:-1] if tag.endswith("S") else tag
        kids = []
        for item in value:
            if isinstance(item, dict) or item is None:
                kids.append(render_node(single, item))
            elif tag == "ERRORS":
                kids.append(render_element(single, {"id": item}))
            else:
                kids.append(render_element(single, None, str(item)))
        return "<%s>%s</%s>" % (tag, "".join(kids), tag)
    if isinstance(value, dict):
        attrs = {k: v for k, v in value.items()
                 if not CHILD_NAME.match(k) and k not in ("text", "raw")}
        kids = [render_node(k, v) for k, v in value.items() if CHILD_NAME.match(k)]
        if "raw" in value:
            kids.append(value["raw"])
        return render_element(tag, attrs, value.get("text"), kids)
    return render_element(tag, None, str(value))


def render_account_answer(root, sec):
    """An answer of the sign-in or account server: `root` with the result
    attribute and the upper-case keys of `sec` as children."""
    if "xml" in sec:
        return sec["xml"]
    kids = [render_node(k, v) for k, v in sec.items() if CHILD_NAME.match(k)]
    kids.append(sec.get("extra_xml", ""))
    attrs = {"result": sec.get("result", "success")}
    return sec.get("prefix", "") + render_element(sec.get("root", root), attrs, children=kids)


def build_dynamic(sec):
    """The binary dynamic list: kind byte, 24-bit big-endian total length, four
    bytes not read, then 6-byte records (FCHID big-endian, QC, STATUS)."""
    if "body_hex" in sec:
        return bytes.fromhex(sec["body_hex"])
    records = b""
    for r in sec.get("records", []):
        fchid, qc, status = (r["FCHID"], r.get("QC", 0), r.get("STATUS", 1)) if isinstance(r, dict) else r
        records += struct.pack(">IBB", int(fchid) & 0xFFFFFFFF, int(qc) & 0xFF, int(status) & 0xFF)
    tail = bytes.fromhex(sec.get("trailing_hex", ""))
    reserved = bytes.fromhex(sec.get("reserved_hex", "00000000"))
    total = 4 + len(reserved) + len(records) + len(tail)
    length = sec.get("length", total + int(sec.get("length_delta", 0)))
    head = struct.pack(">B", int(sec.get("kind", 3)) & 0xFF) + struct.pack(">I", int(length) & 0xFFFFFF)[1:]
    return head + reserved + records + tail


class Answer:
    """What one request gets: a body plus the modifiers of its route and port."""

    def __init__(self, label, body=b"", kind="xml"):
        self.label = label
        self.body = body
        self.kind = kind          # "xml", "hex" or "binary": how oversize pads
        self.mods = {}


# ------------------------------------------------------------------ server
class Fake:
    def __init__(self, args):
        self.args = args
        self.key = bytes.fromhex(args.key)
        if len(self.key) != 32:
            raise SystemExit("--key must be 64 hex digits")
        try:
            self.key_n = bytes.fromhex(args.key_n)
        except ValueError:
            self.key_n = b""
        if len(self.key_n) != 32:
            raise SystemExit("--key-n must be 64 hex digits")
        self.lock = threading.Lock()
        self.scenario = {}
        self.log_lines = []
        self.seq = 0
        self.turns = {}
        self.counters = {"requests": 0, "by_port": {}, "by_route": {}, "by_outcome": {}}
        self.stopping = threading.Event()
        self.ports = {}
        self.load_scenario()

    # ------------------------------------------------------------ scenario
    def load_scenario(self):
        if not self.args.scenario:
            return None
        try:
            with open(self.args.scenario) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            return "cannot load scenario: %s" % e
        self.set_scenario(data)
        return None

    def set_scenario(self, data):
        with self.lock:
            self.scenario = data if isinstance(data, dict) else {}
            self.turns = {}

    def paths(self):
        p = dict(DEFAULT_PATHS)
        p.update(self.scenario.get("paths", {}))
        return p

    def take_turn(self, route, section=None):
        """The route's section as it answers this request; `section` is given
        for parts of a section that count their turns apart."""
        with self.lock:
            n = self.turns.get(route, 0)
            self.turns[route] = n + 1
            return apply_turn(self.scenario.get(route, {}) if section is None else section, n)

    # ----------------------------------------------------------------- log
    def count(self, port_name, route, outcome):
        with self.lock:
            c = self.counters
            c["requests"] += 1
            c["by_port"][port_name] = c["by_port"].get(port_name, 0) + 1
            c["by_route"][route] = c["by_route"].get(route, 0) + 1
            c["by_outcome"][outcome] = c["by_outcome"].get(outcome, 0) + 1

    def log(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            line = json.dumps(entry, ensure_ascii=True)
            self.log_lines.append(line)
            if self.args.log:
                with open(self.args.log, "a") as f:
                    f.write(line + "\n")
                    f.flush()

    # ---------------------------------------------------------- connection
    def serve(self, conn, port_name, tls):
        entry = {"time": time.time(), "mono": time.monotonic(), "port": self.ports[port_name],
                 "scheme": port_name, "address": self.args.host, "method": "", "path": "",
                 "headers": {}, "route": "none", "request": {}, "problems": [],
                 "answer": None, "outcome": "error"}
        try:
            with self.lock:
                port_sec = dict(self.scenario.get("ports", {}).get(port_name, {}))
            accept_fault = port_sec.get("accept_fault")
            if accept_fault in ("close", "silent"):
                entry["outcome"] = "accept-" + accept_fault
                self.count(port_name, "none", entry["outcome"])
                self.log(entry)
                entry = None
                if accept_fault == "silent":
                    self.wait_for_close(conn)
                return
            if tls is not None:
                try:
                    conn = tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    entry["outcome"] = "tls-handshake-failed"
                    entry["error"] = str(e)
                    return
            reader = Reader(conn)
            req = reader.request(conn)
            if req is None:
                entry["outcome"] = "client-gone"
                return
            method, path, headers, body = req
            entry.update(method=method, path=path, headers=headers, body_len=len(body),
                         mono=time.monotonic(), time=time.time())
            entry["body"] = body[:65536].decode("latin-1")
            if len(body) > 65536:
                entry["body_cut"] = True
            try:
                answer = self.dispatch(method, path, headers, body, entry)
            except Exception as e:  # a scenario the fake cannot use: say so, loudly
                msg = "fake cannot answer (scenario error?): %s: %s" % (type(e).__name__, e)
                print(msg, file=sys.stderr, flush=True)
                entry["problems"].append(msg)
                answer = Answer("fake-error", (msg + "\n").encode("utf-8"))
                answer.mods = {"status": 500}
            mods = {k: v for k, v in answer.mods.items()}
            for k in MODIFIER_KEYS:
                if k in port_sec:
                    mods[k] = port_sec[k]
            answer.mods = mods
            self.count(port_name, entry["route"],
                       {"close": "closed", "silent": "silent"}.get(mods.get("fault"), "answered"))
            entry["outcome"] = self.send(conn, answer, entry)
        except (OSError, ValueError) as e:
            if entry is not None:
                entry["outcome"] = "error"
                entry["error"] = str(e)
        finally:
            if entry is not None and not entry.get("_logged"):
                entry["finish"] = time.monotonic()
                self.log(entry)
            try:
                conn.close()
            except OSError:
                pass

    def log_now(self, entry, outcome):
        """Log a request before its answer goes out, so that whoever got the
        answer finds the entry already there."""
        entry["outcome"] = outcome
        entry["finish"] = time.monotonic()
        entry["_logged"] = True
        self.log({k: v for k, v in entry.items() if k != "_logged"})

    def wait_for_close(self, conn):
        """Hold the connection without answering until the client closes it
        or the fake stops."""
        conn.setblocking(False)
        poller = select.poll()
        poller.register(conn, select.POLLIN)
        while not self.stopping.is_set():
            if poller.poll(50):
                try:
                    if not conn.recv(65536):
                        return
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                except OSError:
                    return

    # ------------------------------------------------------------ dispatch
    def dispatch(self, method, path, headers, body, entry):
        paths = self.paths()
        bare = path.split("?", 1)[0]
        problems = entry["problems"]
        if bare.startswith(paths["files"]):
            entry["route"] = "files"
            return self.file_answer(method, bare, entry)
        if method != "POST":
            problems.append("method %s, expected POST" % method)
        if "gzip" not in headers.get("accept-encoding", ""):
            problems.append("request does not accept gzip")
        if bare == paths["locator"]:
            entry["route"] = "locator"
            return self.locator(body, entry)
        if bare in (paths["static"], paths["dynamic"]):
            on = "static" if bare == paths["static"] else "dynamic"
            return self.channel_list(on, body, entry)
        if bare == paths["users"]:
            entry["route"] = "users"
            return self.sign_in(body, entry)
        if bare == paths["transfer"]:
            entry["route"] = "transfer"
            return self.transfer(body, entry)
        if bare == paths["down"]:
            entry["route"] = "down"
            return self.down_list(body, entry)
        if bare == paths["ad"]:
            return self.ad_list(body, entry)
        entry["route"] = "unknown"
        problems.append("no route for path %s" % bare)
        a = Answer("not-found", b"not found\n")
        a.mods = {"status": 404}
        return a

    def form_body(self, body, problems, encoded):
        """The request text after "xmltext="; `encoded` says whether the
        client form-encodes it."""
        text = body.decode("latin-1")
        if not text.startswith("xmltext="):
            problems.append("body does not start with xmltext=")
            return None
        rest = text[len("xmltext="):]
        if not encoded:
            return rest
        raw, problem = form_decode(rest)
        if problem:
            problems.append(problem)
        again = form_encode(raw)
        if again != rest:
            at = next((i for i in range(min(len(again), len(rest))) if again[i] != rest[i]),
                      min(len(again), len(rest)))
            problems.append("form encoding differs from letters/digits, '+', lower-case %%xx "
                            "at offset %d: got %r, expected %r" % (at, rest[at:at + 6], again[at:at + 6]))
        return raw.decode("utf-8", "replace")

    # ------------------------------------------------------------- locator
    def locator(self, body, entry):
        problems = entry["problems"]
        sec = self.take_turn("locator")
        hex_text = self.form_body(body, problems, encoded=False)
        if hex_text is not None:
            entry["request"]["hex"] = hex_text
            if re.search(r"[^0-9A-Fa-f]", hex_text):
                problems.append("request body is not hex text")
            elif re.search(r"[a-f]", hex_text):
                problems.append("request hex is not upper-case")
            if len(hex_text) % 2:
                problems.append("odd number of hex digits")
            try:
                cipher = bytes.fromhex(hex_text)
                plain = aes_decrypt(self.key, cipher)
            except ValueError as e:
                problems.append("cannot decipher the request: %s" % e)
                plain = None
            if plain is not None:
                text = plain.decode("utf-8", "replace")
                entry["request"]["xml"] = text
                if plain.endswith(b"\0"):
                    problems.append("request text carries its terminator")
                if len(plain) >= 256:
                    problems.append("request text is %d bytes, 256 or more" % len(plain))
                m = LOCATOR_RE.match(text)
                if m:
                    entry["request"].update(root="X_GET_SERVICE_LOCATION", app=m.group(1),
                                            ver=m.group(2), aff=int(m.group(3)))
                else:
                    problems.append("locator request text differs from the expected layout")
                    entry["request"].update(loose_fields(text))
        xml_text = render_locator_answer(sec)
        ciphered = aes_encrypt(self.key, xml_text.encode("utf-8"))
        hex_out = ciphered.hex()
        if sec.get("hex_case", "upper") == "upper":
            hex_out = hex_out.upper()
        entry["answer_xml"] = xml_text
        a = Answer("locator" + self.turn_label(sec), hex_out.encode("ascii"), kind="hex")
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        return a

    # ------------------------------------------------------------- sign-in
    def sign_in(self, body, entry):
        problems = entry["problems"]
        req = entry["request"]
        sec = self.take_turn("users")
        if len(body) > LOGIN_BODY_LIMIT:
            problems.append("sign-in body is %d characters, above %d" % (len(body), LOGIN_BODY_LIMIT))
        text = body.decode("latin-1")
        if not text.startswith("xmltext="):
            problems.append("body does not start with xmltext=")
        fields, problem = split_form(text)
        if problem:
            problems.append(problem)
        names = [n for n, _ in fields]
        if names != ["xmltext"]:
            # A raw '&' in a value splits the body into more fields.
            problems.append("form fields %r, expected only xmltext" % names)
            req["form_fields"] = names
        raw = next((v for n, v in fields if n == "xmltext"), None)
        if raw is not None:
            xml = raw.decode("utf-8", "replace")
            req["xml"] = xml
            again = "".join(LOGIN_ESCAPES.get(c, c) for c in xml)
            rest = text[len("xmltext="):] if text.startswith("xmltext=") else None
            if rest is not None and again != rest:
                at = next((i for i in range(min(len(again), len(rest))) if again[i] != rest[i]),
                          min(len(again), len(rest)))
                problems.append("escapes differ from %%25, %%2B, %%26 for %%, +, & alone "
                                "at offset %d: got %r, expected %r"
                                % (at, rest[at:at + 6], again[at:at + 6]))
            self.parse_sign_in(xml, req, problems)
        answer_sec = self.sign_in_answer(sec, req)
        text_out = render_account_answer("X_RD_LOGIN_RESPONSE", answer_sec)
        entry["answer_xml"] = text_out
        a = Answer("users:" + answer_sec["_label"] + self.turn_label(sec), text_out.encode("utf-8"))
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        return a

    @staticmethod
    def parse_sign_in(xml, req, problems):
        req["root"] = root_name(xml)
        m = LOGIN_RE.match(xml)
        if m:
            user, password = xml_text_of(m.group(1)), xml_text_of(m.group(2))
            for name, value in (("USERNAME", user), ("PASSWORD", password)):
                if value is None:
                    problems.append("%s value is not well-formed XML text (unescaped &?)" % name)
            req.update(username=user if user is not None else m.group(1),
                       password=password if password is not None else m.group(2),
                       aff=int(m.group(3)))
            if not req["username"] or not req["password"]:
                problems.append("sign-in sent with an empty user name or password")
            return
        problems.append("sign-in request text differs from the expected layout")
        loose = loose_fields(xml)
        loose.pop("root", None)
        req["loose"] = loose
        # Still pick the name and password out so that the answer can match.
        for key, tag in (("username", "USERNAME"), ("password", "PASSWORD")):
            v = loose.get(tag)
            if isinstance(v, str):
                req[key] = v
            else:
                f = re.search(r"<%s>(.*?)</%s>" % (tag, tag), xml, re.S)
                if f:
                    req[key] = f.group(1)
        a = re.search(r"<AFF>(-?\d+)</AFF>", xml)
        if a:
            req["aff"] = int(a.group(1))

    @staticmethod
    def sign_in_answer(sec, req):
        """The answer section for one sign-in: the account's fields when name
        and password match, a refusal otherwise; section keys override."""
        if "xml" in sec:
            return {"xml": sec["xml"], "_label": "xml"}
        account = sec.get("accounts", {}).get(req.get("username"))
        if isinstance(account, dict) and req.get("password") is not None and \
                account.get("password") == req.get("password"):
            out = {k: v for k, v in account.items() if CHILD_NAME.match(k)}
            out.update(result="success", _label="success")
        else:
            out = {"result": "failure", "_label": "failure"}
            message = sec.get("message", "Invalid user name or password")
            if message is not None:
                out["MESSAGE"] = message
        if "fields" in sec:
            out = {k: v for k, v in out.items() if not CHILD_NAME.match(k)}
            out.update(sec["fields"] or {})
        for k in ("result", "root", "prefix", "extra_xml"):
            if k in sec:
                out[k] = sec[k]
        return out

    # ------------------------------------------------------------ accounts
    def transfer(self, body, entry):
        problems = entry["problems"]
        req = entry["request"]
        sec = self.take_turn("transfer")
        text = body.decode("latin-1")
        plain = None
        if not text.startswith("xmltext="):
            problems.append("body does not start with xmltext=")
        else:
            hex_text = text[len("xmltext="):]
            req["hex"] = hex_text
            if re.search(r"[^0-9A-Fa-f]", hex_text):
                problems.append("request body is not hex text")
            elif re.search(r"[a-f]", hex_text):
                problems.append("request hex is not upper-case")
            if len(hex_text) % 2:
                problems.append("odd number of hex digits")
            try:
                plain = aes_decrypt(self.key_n, bytes.fromhex(hex_text))
            except ValueError as e:
                problems.append("cannot decipher the request: %s" % e)
        if plain is None:
            return self.refuse("bad-request")
        xml = plain.decode("utf-8", "replace")
        req["xml"] = xml
        if plain.endswith(b"\0"):
            problems.append("request text carries its terminator")
        root = root_name(xml)
        req["root"] = root
        if root not in ACCOUNT_REQUESTS:
            problems.append("unknown request root %r" % root)
            req.update(loose_fields(xml))
            return self.refuse("unknown-root")
        self.parse_account_request(root, xml, req, problems)
        rsec = self.take_turn("transfer:" + root, sec.get(root, {}))
        answer_sec = dict(rsec)
        for k in ("result", "root", "prefix", "extra_xml", "xml"):
            if k in sec and k not in rsec:
                answer_sec[k] = sec[k]
        text_out = render_account_answer(root + "_RESPONSE", answer_sec)
        entry["answer_xml"] = text_out
        a = Answer("transfer:" + root + self.turn_label(sec) + self.turn_label(rsec),
                   text_out.encode("utf-8"))
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        a.mods.update({k: rsec[k] for k in MODIFIER_KEYS if k in rsec})
        return a

    @staticmethod
    def refuse(label):
        a = Answer(label, b"bad request\n")
        a.mods = {"status": 400}
        return a

    @staticmethod
    def parse_account_request(root, xml, req, problems):
        opening, names, required = ACCOUNT_REQUESTS[root]
        m = ACCOUNT_RES[root].match(xml)
        if not m:
            problems.append("%s request text differs from the expected layout" % root)
            loose = loose_fields(xml)
            loose.pop("root", None)
            req["loose"] = loose
            req["fields"] = {k: v for k, v in loose.items()
                             if k in names and isinstance(v, str)}
            return
        groups = list(m.groups())
        if "%s" in opening:
            req["affid"] = int(groups.pop(0))
        fields = {}
        for name, raw in zip(names, groups):
            value = xml_text_of(raw)
            if value is None:
                problems.append("%s value is not well-formed XML text (unescaped &?)" % name)
                value = raw
            fields[name] = value
        req["fields"] = fields
        for name in required:
            if fields[name] == "":
                problems.append("%s sent with an empty %s" % (root, name))
        for name in names:
            fixed = ACCOUNT_FIXED.get((root, name))
            if fixed is not None and fields[name] != fixed:
                problems.append("%s holds %r, expected %r" % (name, fields[name], fixed))
            if (root, name) in ACCOUNT_DECIMAL and not re.match(r"^-?\d+\Z", fields[name]):
                problems.append("%s holds %r, not a decimal number" % (name, fields[name]))
        if root == "X_CREATE_ACCOUNT" and fields["RECEIVE_MAIL"] not in ("TRUE", "FALSE"):
            problems.append("RECEIVE_MAIL holds %r, expected TRUE or FALSE" % fields["RECEIVE_MAIL"])

    # --------------------------------------------------------- list routes
    def channel_list(self, on, body, entry):
        problems = entry["problems"]
        text = self.form_body(body, problems, encoded=True)
        if text is None:
            entry["route"] = on
            a = Answer("bad-request", b"bad request\n")
            a.mods = {"status": 400}
            return a
        entry["request"]["xml"] = text
        root = root_name(text)
        route, belongs = ROOT_ROUTE.get(root, ("unknown", on))
        if belongs != on:
            problems.append("%s posted to the %s path, expected the %s path" % (root, on, belongs))
        entry["route"] = route
        entry["request"].update(parse_list_request(root, text, problems))
        if route == "unknown":
            a = Answer("unknown-root", b"unknown request\n")
            a.mods = {"status": 400}
            return a
        sec = self.take_turn(route)
        builder = {"static": self.static_answer, "dynamic": self.dynamic_answer,
                   "subscribed": self.subscribed_answer, "peers": self.peers_answer}[route]
        a = builder(sec, entry)
        a.label += self.turn_label(sec)
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        return a

    @staticmethod
    def turn_label(sec):
        return "#%d" % sec["_turn"] if "_turn" in sec else ""

    def static_answer(self, sec, entry):
        version = entry["request"].get("version")
        chosen, index = None, None
        for i, cand in enumerate(sec.get("answers", [])):
            if "when_version" in cand and cand["when_version"] != version:
                continue
            if "when_version_below" in cand and (
                    version is None or not version.encode("utf-8") < cand["when_version_below"].encode("utf-8")):
                continue
            chosen, index = cand, i
            break
        if chosen is None:
            # Nothing newer than what the client holds: its own version back
            # with nothing in it.
            text = render_element("X_GET_CHANNEL_LIST_RESPONSE", {
                "result": "success", "type": "increment", "version": version or "",
                "docver": "3.1"})
            return Answer("static:current", text.encode("utf-8"))
        if "xml" in chosen:
            text = chosen["xml"]
        else:
            text = render_static_list(chosen.get("list", {}))
        a = Answer("static:%d" % index, text.encode("utf-8"))
        entry["answer_xml"] = text if len(text) <= 65536 else text[:65536]
        return a

    def dynamic_answer(self, sec, entry):
        return Answer("dynamic", build_dynamic(sec), kind="binary")

    def subscribed_answer(self, sec, entry):
        if "xml" in sec:
            text = sec["xml"]
        else:
            userid = entry["request"].get("userid")
            channels = sec.get("by_user", {}).get(userid, sec.get("channels", []))
            items = []
            for ch in channels:
                if isinstance(ch, dict):
                    items.append(render_element("CH", ch))
                elif isinstance(ch, (list, tuple)):
                    attrs = {"FCHID": ch[0]}
                    if len(ch) > 1 and ch[1] is not None:
                        attrs["PW"] = ch[1]
                    items.append(render_element("CH", attrs))
                else:
                    items.append(render_element("CH", {"FCHID": ch}))
            items.append(sec.get("extra_xml", ""))
            text = sec.get("prefix", "") + render_element(
                "X_GET_SUBSCRIBED_CHANNELS_RESPONSE",
                {"result": sec.get("result", "success"), "docver": sec.get("docver", "2.0")},
                children=items)
        entry["answer_xml"] = text
        return Answer("subscribed", text.encode("utf-8"))

    def peers_answer(self, sec, entry):
        if "xml" in sec:
            text = sec["xml"]
        else:
            items = []
            for n, p in enumerate(sec.get("list", [])):
                kids = []
                if p.get("ip", "") is not None:
                    kids.append("<IP>%d</IP>" % ip_number(p.get("ip", 0)))
                if p.get("port", 0) is not None:
                    kids.append("<PORT>%d</PORT>" % int(p.get("port", 0)))
                attrs = {"peer_service_id": p.get("id", n + 1)}
                items.append(render_element(p.get("element", "PEER_SERVICE"), attrs, children=kids))
            items.append(sec.get("extra_xml", ""))
            text = sec.get("prefix", "") + render_element(
                sec.get("root", "X_GET_PEER_SERVICE_LIST_RESPONSE"),
                {"result": sec.get("result", "success")}, children=items)
        entry["answer_xml"] = text
        return Answer("peers", text.encode("utf-8"))

    # ---------------------------------------------------------------- send
    # ------------------------------------------------------ file lists
    def base_url(self):
        return "http://%s:%d" % (self.args.host, self.ports["http"])

    def absolute(self, url):
        """A URL of the scenario: a path ("/files/…") is served by this fake."""
        return self.base_url() + url if url.startswith("/") else url

    def file_spec(self, url):
        """The files section of a URL of this fake, or None."""
        files = self.scenario.get("files", {})
        bare = url
        if url.startswith(self.base_url()):
            bare = url[len(self.base_url()):]
        return files.get(bare.split("?", 1)[0])

    def digest_for(self, checksum, urls):
        """"auto": SHA-512 (upper-case hex) of the bytes served at the first
        URL that names a file of this fake; "wrong": the digest of other
        bytes; anything else as given."""
        if checksum not in ("auto", "wrong"):
            return checksum
        data = b""
        for u in urls:
            spec = self.file_spec(u)
            if spec is not None:
                data = file_bytes(spec)
                break
        if checksum == "wrong":
            data += b"x"
        return hashlib.sha512(data).hexdigest().upper()

    def down_list(self, body, entry):
        problems = entry["problems"]
        req = entry["request"]
        text = self.form_body(body, problems, encoded=True)
        sec = self.take_turn("down")
        ftype = None
        if text is not None:
            req["xml"] = text
            m = DOWN_RE.match(text)
            if not m:
                problems.append("download-file-list request does not match its layout")
                t = re.search(r"<FILE_TYPE>(.*?)</FILE_TYPE>", text)
                ftype = t.group(1) if t else None
            else:
                req.update(timestamp=int(m.group(1)), app=m.group(2), appver=m.group(3),
                           country=m.group(4), aff=int(m.group(5)), file_type=m.group(6))
                ftype = m.group(6)
            req["root"] = root_name(text)
        lst = dict(sec.get("lists", {}).get(ftype or "", {}))
        label = "down:%s%s" % (ftype, self.turn_label(sec))
        if "xml" in lst:
            a = Answer(label, lst["xml"].encode("utf-8"))
        else:
            children = ""
            if lst.get("R") is not None:
                children += render_element("R", text=str(lst["R"]))
            for f in lst.get("files", []):
                kids = "".join(render_element("U", text=self.absolute(u)) for u in f.get("urls", []))
                kids += "".join(render_element("CHID", text=str(c)) for c in f.get("chids", []))
                if f.get("version") is not None:
                    kids += render_element("V", text=str(f["version"]))
                if f.get("checksum") is not None:
                    urls = [self.absolute(u) for u in f.get("urls", [])]
                    kids += render_element("Checksum", text=self.digest_for(f["checksum"], urls))
                kids += f.get("extra", "")
                children += render_element("F", {"name": f.get("name")}, children=[kids] if kids else None)
            for nf in lst.get("nf", []):
                kids = "".join(render_element("CHID", text=str(c)) for c in nf)
                children += render_element("NF", children=[kids] if kids else None)
            children += lst.get("extra_xml", "")
            files = render_element("FILES", {"type": lst.get("type", ftype or ""),
                                             "localdir": lst.get("localdir", "files"),
                                             "basedir": lst.get("basedir", "base")},
                                   children=[children] if children else None)
            root = lst.get("root", "X_GET_DOWNLOAD_FILE_LIST_RESPONSE")
            xml = lst.get("prefix", "") + render_element(root, {
                "result": lst.get("result", "Success"), "docver": lst.get("docver", "2.0"),
                "timestamp": lst.get("timestamp", 0)}, children=[files])
            a = Answer(label, xml.encode("utf-8"))
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        entry["answer_xml"] = a.body.decode("utf-8", "replace")[:65536]
        return a

    def ad_list(self, body, entry):
        problems = entry["problems"]
        req = entry["request"]
        text = self.form_body(body, problems, encoded=True)
        root = root_name(text) if text is not None else None
        route = AD_ROOTS.get(root)
        if route is None:
            entry["route"] = "ad"
            problems.append("unknown ad-list root %r" % root)
            a = Answer("ad:unknown-root", b"bad request\n")
            a.mods = {"status": 400}
            return a
        entry["route"] = route
        req["xml"] = text
        req["root"] = root
        sec = self.take_turn(route)
        label = route + self.turn_label(sec)
        ids = []
        if route == "ad_versions":
            m = AD_VERSION_RE.match(text)
            if m:
                req.update(version=m.group(1), app=m.group(2), appver=m.group(3), country=m.group(4),
                           s=m.group(5), c=m.group(6), aff=int(m.group(7)))
        elif route == "tmp_versions":
            m = TMP_VERSION_RE.match(text)
            if m:
                req.update(version=m.group(1), app=m.group(2), appver=m.group(3), country=m.group(4),
                           aff=int(m.group(5)))
        elif route == "ad_info":
            m = AD_INFO_RE.match(text)
            if m:
                ids = [int(x) for x in AD_INFO_ITEM_RE.findall(m.group(2))]
                req.update(aff=int(m.group(1)), ids=ids)
        else:
            m = TMP_INFO_RE.match(text)
            if m:
                pairs = [[int(i), int(v)] for i, v in TMP_INFO_ITEM_RE.findall(m.group(2))]
                ids = [p[0] for p in pairs]
                req.update(aff=int(m.group(1)), ids=ids, versions=pairs)
        if not m:
            problems.append("%s request does not match its layout" % root)
        if "xml" in sec:
            xml = sec["xml"]
        else:
            attrs = {"result": sec.get("result", "Success"), "docver": sec.get("docver", "1.2")}
            children = ""
            if route in ("ad_versions", "tmp_versions"):
                attrs["version"] = sec.get("version", "2010-07-29 12:00:00")
                if route == "ad_versions":
                    attrs["type"] = sec.get("type", "FULL")
                if sec.get("R") is not None:
                    children += render_element("R", text=str(sec["R"]))
                if route == "ad_versions":
                    for ad_id, v in sec.get("ads", []):
                        children += render_element("AD", {"ID": ad_id, "V": v})
                else:
                    for t_id, v in sec.get("templates", []):
                        children += render_element("AD_TMP", {"ID": t_id, "version": v})
            elif route == "ad_info":
                table = sec.get("ads", {})
                for ad_id in ids:
                    ad = table.get(str(ad_id))
                    if ad is not None:
                        children += self.render_ad(ad_id, ad)
            else:
                table = sec.get("templates", {})
                for t_id in ids:
                    t = table.get(str(t_id))
                    if t is None:
                        continue
                    kids = ""
                    for key in ("U", "V", "C"):
                        if key in t.get("omit", []):
                            continue
                        value = t.get(key)
                        if key == "U" and value is not None:
                            value = self.absolute(value)
                        if key == "C" and value in ("auto", "wrong"):
                            value = self.digest_for(value, [self.absolute(t.get("U", ""))])
                        kids += render_element(key, text=None if value is None else str(value))
                    children += render_element("AD_TMP", {"ID": t_id}, children=[kids])
            children += sec.get("extra_xml", "")
            root_out = sec.get("root", root + "_RESPONSE")
            xml = sec.get("prefix", "") + render_element(root_out, attrs, children=[children] if children else None)
        a = Answer(label, xml.encode("utf-8"))
        a.mods = {k: sec[k] for k in MODIFIER_KEYS if k in sec}
        entry["answer_xml"] = xml[:65536]
        return a

    def render_ad(self, ad_id, ad):
        omit = set(ad.get("omit", []))
        urls = [self.absolute(u) for u in ad.get("RL", [])]
        kids = ""
        for key in AD_INFO_FIELDS:
            if key in omit or key not in ad:
                continue
            value = ad[key]
            if key == "RL":
                kids += render_element("RL", children=["".join(render_element("U", text=u) for u in urls)]
                                       if urls else None)
            elif key == "L":
                kids += render_element("L", {"start": value[0], "end": value[1]})
            elif key == "C" and value in ("auto", "wrong"):
                kids += render_element("C", text=self.digest_for(value, urls))
            elif key == "S" and value == "auto":
                spec = next((self.file_spec(u) for u in urls if self.file_spec(u) is not None), None)
                kids += render_element("S", text=str(len(file_bytes(spec)) if spec else 0))
            else:
                kids += render_element(key, text=None if value is None else str(value))
        kids += ad.get("extra", "")
        return render_element("AD", {"ID": ad_id}, children=[kids])

    def file_answer(self, method, bare, entry):
        if method != "GET":
            entry["problems"].append("method %s, expected GET" % method)
        spec = self.scenario.get("files", {}).get(bare)
        with self.lock:
            n = self.turns.get("files:" + bare, 0)
            self.turns["files:" + bare] = n + 1
        if spec is None:
            a = Answer("files:missing", b"not found\n")
            a.mods = {"status": 404}
            return a
        spec = apply_turn(spec, n)
        a = Answer("files:" + bare + self.turn_label(spec), file_bytes(spec), kind="binary")
        a.mods = {k: spec[k] for k in MODIFIER_KEYS if k in spec}
        if spec.get("stall"):
            a.mods["fault"] = "stall"
        return a

    def send(self, conn, a, entry):
        mods = a.mods
        strict = self.scenario.get("strict")
        if strict and entry["problems"]:
            a = Answer("strict-refusal", ("\n".join(entry["problems"]) + "\n").encode("utf-8"))
            mods = {"status": 400}
        if mods.get("delay_ms"):
            if self.stopping.wait(float(mods["delay_ms"]) / 1000.0):
                return "error"
        fault = mods.get("fault")
        status = int(mods.get("status", 200))
        entry["answer"] = {"label": a.label, "status": status}
        if fault in ("close", "silent"):
            entry["answer"]["fault"] = fault
            self.log_now(entry, "closed" if fault == "close" else "silent")
            if fault == "close":
                return "closed"
            self.wait_for_close(conn)
            return "silent"
        body = a.body
        if fault == "stall":
            # Head and the first half of the body, then nothing more: the
            # connection is held until the client gives up.
            entry["answer"]["fault"] = fault
            data = ("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                    % (status, REASONS.get(status, "Status"), len(body))).encode("latin-1")
            self.log_now(entry, "stalled")
            try:
                conn.sendall(data + body[:len(body) // 2])
            except OSError:
                return "client-gone"
            self.wait_for_close(conn)
            return "stalled"
        if "body_text" in mods:
            body = str(mods["body_text"]).encode("utf-8")
        elif "body_hex" in mods:
            body = bytes.fromhex(mods["body_hex"])
        elif status >= 400 and not a.body:
            body = b"<html><body>%d error</body></html>\n" % status
        if mods.get("oversize"):
            size = mods["oversize"]
            size = RECEIVE_BUFFER + 4096 if size is True else int(size)
            body = self.pad(body, size, a.kind)
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        entry["answer"]["body_len"] = len(body)
        if mods.get("gzip"):
            body = gzip.compress(body)
            head.append("Content-Encoding: gzip")
            entry["answer"]["gzip"] = True
        chunked = bool(mods.get("chunked"))
        if chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            head.append("Content-Length: %d" % len(body))
        head.append("Content-Type: %s" % ("application/octet-stream" if a.kind == "binary"
                                          else "text/plain" if a.kind == "hex" else "text/xml"))
        head.append("Connection: close")
        for k, v in dict(mods.get("headers", {})).items():
            head.append("%s: %s" % (k, v))
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if chunked:
            for i in range(0, len(body), 4096):
                piece = body[i:i + 4096]
                data += b"%x\r\n" % len(piece) + piece + b"\r\n"
            data += b"0\r\n\r\n"
        else:
            data += body
        entry["answer"]["sent"] = len(data)
        self.log_now(entry, "answered")
        try:
            dribble = mods.get("dribble")
            if dribble:
                # A slow server: a few bytes at a time with pauses between.
                step = max(1, int(dribble.get("bytes", 1)))
                pause = float(dribble.get("ms", 100)) / 1000.0
                for i in range(0, len(data), step):
                    conn.sendall(data[i:i + step])
                    if self.stopping.wait(pause):
                        return "error"
            else:
                conn.sendall(data)
        except OSError as e:
            self.log({"amends": entry["seq"], "outcome": "client-gone", "error": str(e),
                      "mono": time.monotonic()})
            return "client-gone"
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return "answered"

    @staticmethod
    def pad(body, size, kind):
        """Grow a body to `size` bytes so that its first part still reads as
        the answer: blanks behind XML or hex text, zero records behind a
        binary list."""
        if len(body) >= size:
            return body
        if kind == "binary" and len(body) >= 8:
            # Zero records behind the real ones, the length field kept true,
            # so that size is the only fault.
            grown = body + b"\0" * (size - len(body))
            return grown[:1] + struct.pack(">I", len(grown) & 0xFFFFFF)[1:] + grown[4:]
        return body + b" " * (size - len(body))

    # ------------------------------------------------------------- control
    def control(self, conn):
        try:
            req = Reader(conn).request(conn)
            if req is None:
                return
            method, path, _, body = req
            status, out, ctype = 200, b"", "text/plain"
            if path == "/__fake/log":
                with self.lock:
                    out = "".join(line + "\n" for line in self.log_lines).encode()
            elif path == "/__fake/counters":
                with self.lock:
                    out = json.dumps(self.counters).encode()
                ctype = "application/json"
            elif path == "/__fake/scenario" and method == "POST":
                try:
                    self.set_scenario(json.loads(body.decode("utf-8")))
                    out = b"ok\n"
                except ValueError as e:
                    status, out = 400, ("bad scenario: %s\n" % e).encode()
            elif path == "/__fake/scenario":
                with self.lock:
                    out = json.dumps(self.scenario).encode()
                ctype = "application/json"
            elif path == "/__fake/reload" and method == "POST":
                err = self.load_scenario()
                status, out = (500, (err + "\n").encode()) if err else (200, b"ok\n")
            elif path == "/__fake/reset" and method == "POST":
                with self.lock:
                    self.log_lines = []
                    self.turns = {}
                    self.counters = {"requests": 0, "by_port": {}, "by_route": {}, "by_outcome": {}}
                out = b"ok\n"
            else:
                status, out = 404, b"unknown control path\n"
            conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % (status, REASONS.get(status, "X").encode(),
                                                         ctype.encode(), len(out)) + out)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > 65536 or not self.fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def request(self, conn):
        """(method, path, headers with lower-case names, body) or None."""
        line = self.line()
        if line is None:
            return None
        parts = line.decode("latin-1").split()
        if len(parts) != 3:
            raise ValueError("bad request line %r" % line[:80])
        headers = {}
        while True:
            h = self.line()
            if h is None:
                return None
            if h == b"":
                break
            k, _, v = h.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size_line = self.line()
                if size_line is None:
                    return None
                size = int(size_line.split(b";")[0] or b"0", 16)
                if size == 0:
                    while self.line() not in (None, b""):
                        pass
                    break
                body += self.exact(size) or b""
                self.line()
        elif "content-length" in headers:
            n = int(headers["content-length"])
            if n > 16 * 1024 * 1024:
                raise ValueError("request body of %d bytes refused" % n)
            body = self.exact(n)
            if body is None:
                return None
        return parts[0], parts[1], headers, body


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def listen(host, port):
    if not host.startswith("127."):
        raise SystemExit("the fake listens on loopback addresses (127.0.0.0/8) only")
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    s.setblocking(False)
    return s


def main():
    ap = argparse.ArgumentParser(description="Fake service locator, channel-list, sign-in and "
                                             "account server")
    ap.add_argument("--scenario")
    ap.add_argument("--log")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--key", default=DEFAULT_KEY)
    ap.add_argument("--key-n", default=DEFAULT_KEY_N)
    ap.add_argument("--cert-dir")
    args = ap.parse_args()

    fake = Fake(args)
    if args.scenario and not fake.scenario:
        err = fake.load_scenario()
        if err:
            raise SystemExit(err)

    sockets = {"http": listen(args.host, args.http_port),
               "https": listen(args.host, args.https_port),
               "control": listen(args.host, args.control_port)}
    for name, s in sockets.items():
        fake.ports[name] = s.getsockname()[1]
    folder = args.cert_dir
    if not folder:
        # Its own folder goes when the fake ends (its input closed).
        folder = tempfile.mkdtemp(prefix="service_fake_")
        atexit.register(shutil.rmtree, folder, True)
    cert, key = make_certificate(folder)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    print("HTTP %d" % fake.ports["http"], flush=True)
    print("HTTPS %d" % fake.ports["https"], flush=True)
    print("CONTROL %d" % fake.ports["control"], flush=True)
    print("CERT " + cert, flush=True)

    def stop(*_):
        fake.stopping.set()

    def reload(*_):
        err = fake.load_scenario()
        if err:
            print(err, file=sys.stderr, flush=True)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGHUP, reload)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        fake.stopping.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    poller = select.poll()
    by_fd = {}
    for name, s in sockets.items():
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = name
    while not fake.stopping.is_set():
        try:
            ready = poller.poll(50)
        except InterruptedError:
            continue
        for fd, _ in ready:
            name = by_fd[fd]
            try:
                conn, _ = sockets[name].accept()
            except (BlockingIOError, InterruptedError):
                continue
            conn.setblocking(True)
            if name == "control":
                target, targs = fake.control, (conn,)
            else:
                target, targs = fake.serve, (conn, name, context if name == "https" else None)
            threading.Thread(target=target, args=targs, daemon=True).start()
    for s in sockets.values():
        s.close()


if __name__ == "__main__":
    main()
