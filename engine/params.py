"""Reading request parameters: each reader either answers a clean value or raises INVALID_PARAMS."""

import os

from protocol import invalid_params


def _text(params, key):
    value = params.get(key)
    if value is None:
        return None
    if not isinstance(value, str):
        raise invalid_params("{} 必须是文本".format(key))
    if "\x00" in value:
        raise invalid_params("{} 含有非法字符".format(key))
    return value


def required_path(params, key):
    value = _text(params, key)
    if value is None or not value.strip():
        raise invalid_params("缺少 {}".format(key))
    return os.path.abspath(value)


def optional_path(params, key):
    value = _text(params, key)
    if value is None or not value.strip():
        return None
    return os.path.abspath(value)


def optional_int(params, key, minimum):
    """An integer of at least minimum; null, a missing key, and for limits 0 (read as none) give None."""
    value = params.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise invalid_params("{} 必须是整数".format(key))
    if isinstance(value, float):
        if not value.is_integer():
            raise invalid_params("{} 必须是整数".format(key))
        value = int(value)
    if value < minimum:
        raise invalid_params("{} 不能小于 {}".format(key, minimum))
    return value


def optional_limit(params, key):
    """A positive limit; 0 and null both mean no limit."""
    value = optional_int(params, key, 0)
    return value or None
