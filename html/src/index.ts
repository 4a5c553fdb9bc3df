// Placeholder page until the terminal page lands.
document.body.textContent = 'kobu';
